#!/usr/bin/python3
"""Generates the C++ headers of a ROS 2 interface package.

Usage:
  rosidl_generator_cpp.py --package PKG --source-dir DIR --output-dir OUT
      [--dep NAME=SHARE_DIR]... [--list-outputs] FILE...

FILE is a definition file relative to DIR (msg/Foo.msg, srv/Bar.srv,
action/Baz.action). Each --dep names a package whose definition files (under
SHARE_DIR/msg) the package's fields may use; pass every package reachable
through dependencies. Writes one header per file, OUT/PKG/<kind>/<snake>.hpp,
holding the structures, their traits, their full definition text and their
CDR serialisation. With --list-outputs it checks the definitions and only
prints those paths.
"""

import argparse
import math
import os
import sys

sys.dont_write_bytecode = True  # keep the (installed or source) folder clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from rosidl_parser import (  # noqa: E402
    PRIMITIVES, DefinitionError, Section, interface_from_file, parse_array_value, parse_value,
    snake_case)

RULE = '=' * 80


class Registry:
    """Finds every message section a package's fields may refer to."""

    def __init__(self, package, deps):
        self.package = package
        self.deps = deps          # name -> share dir
        self.sections = {}        # 'pkg/Base' -> Section
        self.loaded = set()

    def add(self, section):
        self.sections['%s/%s' % (section.package, section.name)] = section

    def lookup(self, reference, user):
        section = self.sections.get(reference)
        if section is not None:
            return section
        pkg, base = reference.split('/')
        if pkg == self.package:
            raise DefinitionError("%s: unknown type '%s' of this package" % (user, reference))
        if pkg not in self.deps:
            raise DefinitionError("%s: type '%s' needs package '%s' among the DEPENDENCIES"
                                  % (user, reference, pkg))
        path = os.path.join(self.deps[pkg], 'msg', base + '.msg')
        if not os.path.isfile(path):
            raise DefinitionError("%s: unknown type '%s' (no %s)" % (user, reference, path))
        interface = interface_from_file(pkg, path)
        section = interface.sections['']
        self.add(section)
        return section

    def full_definition(self, root):
        """The ros2msg schema text: the type's own text, then each dependency
        once, depth first in sorted order, after a rule and 'MSG: pkg/Type'."""
        seen = set()

        def append(section, depth):
            if depth > 64:
                raise DefinitionError('%s: types nest too deep' % section.name)
            text = section.text
            for dep in section.dependencies():
                if dep in seen:
                    continue
                seen.add(dep)
                text += '\n' + RULE + '\nMSG: ' + dep + '\n'
                text += append(self.lookup(dep, section.name), depth + 1)
            return text

        return append(root, 0)


# ---------------------------------------------------------------- C++ text

def cpp_namespace(section):
    return '%s::%s' % (section.package, section.kind)


def cpp_name(section):
    return '::%s::%s' % (cpp_namespace(section), section.name)


def cpp_string_literal(value):
    out = ['"']
    for byte in value.encode('utf-8'):
        c = chr(byte)
        if c in '"\\':
            out.append('\\' + c)
        elif 32 <= byte < 127 and c != '?':
            out.append(c)
        else:
            out.append('\\%03o' % byte)
    out.append('"')
    return ''.join(out)


def cpp_literal(base, text):
    """C++ literal of a primitive or string value written in a definition."""
    value = parse_value(base, text)
    if base == 'string':
        return cpp_string_literal(value)
    if base == 'bool':
        return 'true' if value else 'false'
    if base in ('float32', 'float64'):
        if math.isnan(value):
            literal = 'std::numeric_limits<%s>::quiet_NaN()' % PRIMITIVES[base][0]
        elif math.isinf(value):
            literal = '%sstd::numeric_limits<%s>::infinity()' % (
                '-' if value < 0 else '', PRIMITIVES[base][0])
        else:
            literal = repr(value)
            if 'e' not in literal and '.' not in literal:
                literal += '.0'
            if base == 'float32':
                literal += 'f'
        return literal
    bits = PRIMITIVES[base][1] * 8
    signed = base.startswith('int')
    if bits == 64:
        if signed and value == -(1 << 63):
            return '(-9223372036854775807LL - 1)'
        return '%d%s' % (value, 'LL' if signed else 'ULL')
    if bits == 32 and not signed:
        return '%du' % value
    return '%d' % value


class Generator:
    def __init__(self, registry):
        self.registry = registry

    def element_type(self, ftype, user):
        if ftype.is_primitive:
            return PRIMITIVES[ftype.base][0]
        if ftype.is_string:
            return 'std::string'
        return cpp_name(self.registry.lookup(ftype.reference(), user))

    def member_type(self, field, user):
        elem = self.element_type(field.type, user)
        if field.type.array_size is not None:
            return 'std::array<%s, %d>' % (elem, field.type.array_size)
        if field.type.is_array:
            return 'std::vector<%s>' % elem
        return elem

    def initializer(self, field, user):
        """Member initializer; the parser has checked the default already."""
        ftype = field.type
        if field.default is None:
            return '{}' if (ftype.is_primitive or ftype.array_size is not None) else ''
        if ftype.is_array:
            items = [cpp_literal(ftype.base, v) for v in parse_array_value(field.default)]
            if ftype.is_string:
                items = ['std::string(%s)' % i for i in items]
            if ftype.array_size is not None:
                return '{{%s}}' % ', '.join(items)
            # A vector takes its elements as an initializer list; "{{}}" would
            # be one value-initialised element.
            return '{%s}' % ', '.join(items)
        return '{%s}' % cpp_literal(ftype.base, field.default)

    def min_size(self, ftype, user):
        """Fewest bytes an element takes on the wire (padding not counted)."""
        if ftype.is_primitive:
            return str(PRIMITIVES[ftype.base][1])
        if ftype.is_string:
            return '4'
        return '::rosidl_runtime_cpp::MessageTypeSupport<%s>::min_wire_size' % \
            self.element_type(ftype, user)

    def struct(self, section):
        user = '%s/%s' % (section.package, section.name)
        name = section.name
        lines = []
        lines.append('struct %s' % name)
        lines.append('{')
        lines.append('  using Type = %s;' % name)
        for alias, target in (('SharedPtr', 'std::shared_ptr<%s>'),
                              ('ConstSharedPtr', 'std::shared_ptr<const %s>'),
                              ('UniquePtr', 'std::unique_ptr<%s>'),
                              ('ConstUniquePtr', 'std::unique_ptr<const %s>'),
                              ('WeakPtr', 'std::weak_ptr<%s>'),
                              ('ConstWeakPtr', 'std::weak_ptr<const %s>')):
            lines.append('  using %s = %s;' % (alias, target % name))
        lines.append('')
        lines.append('  %s() = default;' % name)
        lines.append('  explicit %s(::rosidl_runtime_cpp::MessageInitialization) {}' % name)
        if section.constants:
            lines.append('')
        for c in section.constants:
            if c.type.is_string:
                lines.append('  static inline const std::string %s = %s;'
                             % (c.name, cpp_literal('string', c.value)))
            else:
                lines.append('  static constexpr %s %s = %s;'
                             % (PRIMITIVES[c.type.base][0], c.name, cpp_literal(c.type.base, c.value)))
        lines.append('')
        for f in section.fields:
            lines.append('  %s %s%s;' % (self.member_type(f, user), f.name, self.initializer(f, user)))
        lines.append('')
        for f in section.fields:
            mtype = self.member_type(f, user)
            lines.append('  Type & set__%s(const %s & _arg) {this->%s = _arg; return *this;}'
                         % (f.name, mtype, f.name))
        lines.append('')
        lines.append('  bool operator==(const %s & _other) const' % name)
        lines.append('  {')
        comparisons = ['this->%s == _other.%s' % (f.name, f.name) for f in section.fields]
        lines.append('    return ' + ' &&\n      '.join(comparisons) + ';')
        lines.append('  }')
        lines.append('  bool operator!=(const %s & _other) const {return !(*this == _other);}' % name)
        lines.append('};')
        return '\n'.join(lines)

    def traits(self, full, ros_name, kind_trait):
        return '\n'.join([
            'template<> inline const char * name<%s>() {return "%s";}' % (full, ros_name),
            'template<> inline const char * data_type<%s>() {return "%s";}' % (full, full.lstrip(':')),
            'template<> struct %s<%s> : std::true_type {};' % (kind_trait, full),
        ])

    def serialize_field(self, section, f, out, read):
        user = '%s/%s' % (section.package, section.name)
        ftype = f.type
        member = 'm.' + f.name
        where = '%s.%s' % (user, f.name)
        elem = self.element_type(ftype, user)

        def one(expr, indent):
            pad = ' ' * indent
            if ftype.is_message:
                fn = 'deserialize(r, ' if read else 'serialize(w, '
                out.append('%s::rosidl_runtime_cpp::MessageTypeSupport<%s>::%s%s);' % (pad, elem, fn, expr))
            elif ftype.is_string and ftype.string_bound is not None:
                if read:
                    out.append('%sr.read(%s);' % (pad, expr))
                    out.append('%sif (%s.size() > %d) {throw ::rosidl_runtime_cpp::CdrError("%s: string longer than %d");}'
                               % (pad, expr, ftype.string_bound, where, ftype.string_bound))
                else:
                    out.append('%sif (%s.size() > %d) {throw ::rosidl_runtime_cpp::CdrError("%s: string longer than %d");}'
                               % (pad, expr, ftype.string_bound, where, ftype.string_bound))
                    out.append('%sw.write(%s);' % (pad, expr))
            else:
                out.append('%s%s(%s);' % (pad, 'r.read' if read else 'w.write', expr))

        contiguous = ftype.is_primitive and ftype.base != 'bool'
        if not ftype.is_array:
            one(member, 4)
            return
        if ftype.array_size is not None:
            if contiguous:
                out.append('    %s(%s.data(), %d);' % ('r.read_array' if read else 'w.write_array',
                                                      member, ftype.array_size))
            elif ftype.base == 'bool' and read:
                out.append('    for (auto & item : %s) {r.read(item);}' % member)
            else:
                out.append('    for (%s item : %s) {' % ('auto &' if read else 'const auto &', member))
                one('item', 6)
                out.append('    }')
            return
        # Sequences: length first; a read refuses lengths the buffer cannot hold.
        bound = ftype.array_bound
        if read:
            out.append('    {')
            out.append('      const size_t n = r.read_length(%s);' % self.min_size(ftype, user))
            if bound is not None:
                out.append('      if (n > %d) {throw ::rosidl_runtime_cpp::CdrError("%s: more than %d elements");}'
                           % (bound, where, bound))
            out.append('      %s.resize(n);' % member)
            if contiguous:
                out.append('      r.read_array(%s.data(), n);' % member)
            elif ftype.base == 'bool':
                out.append('      for (size_t i = 0; i < n; ++i) {bool b = false; r.read(b); %s[i] = b;}' % member)
            else:
                out.append('      for (auto & item : %s) {' % member)
                one('item', 8)
                out.append('      }')
            out.append('    }')
        else:
            if bound is not None:
                out.append('    if (%s.size() > %d) {throw ::rosidl_runtime_cpp::CdrError("%s: more than %d elements");}'
                           % (member, bound, where, bound))
            out.append('    w.write_length(%s.size());' % member)
            if contiguous:
                out.append('    w.write_array(%s.data(), %s.size());' % (member, member))
            elif ftype.base == 'bool':
                out.append('    for (bool item : %s) {w.write(item);}' % member)
            else:
                out.append('    for (const auto & item : %s) {' % member)
                one('item', 6)
                out.append('    }')

    def type_support(self, section, ros_name, dds_name):
        full = cpp_name(section)
        user = '%s/%s' % (section.package, section.name)
        definition = self.registry.full_definition(section)
        delimiter = 'rosidl'
        while (')%s"' % delimiter) in definition:
            delimiter += '_'
        sizes = []
        for f in section.fields:
            if f.type.is_sequence:
                sizes.append('4')
            elif f.type.array_size is not None:
                sizes.append('%d * %s' % (f.type.array_size, self.min_size(f.type, user)))
            else:
                sizes.append(self.min_size(f.type, user))
        lines = [
            'template<>',
            'struct MessageTypeSupport<%s>' % full,
            '{',
            '  using Type = %s;' % full,
            '  static constexpr const char * ros_name = "%s";' % ros_name,
            '  static constexpr const char * dds_name = "%s";' % dds_name,
            '  // Fewest bytes a message takes on the wire.',
            '  static constexpr size_t min_wire_size = %s;' % ' + '.join(sizes),
            '  static const std::string & definition()',
            '  {',
            '    static const std::string text = R"%s(%s)%s";' % (delimiter, definition, delimiter),
            '    return text;',
            '  }',
            '  static void serialize(CdrWriter & w, const Type & m)',
            '  {',
        ]
        for f in section.fields:
            self.serialize_field(section, f, lines, read=False)
        lines += ['  }', '  static void deserialize(CdrReader & r, Type & m)', '  {']
        for f in section.fields:
            self.serialize_field(section, f, lines, read=True)
        lines += ['  }', '};']
        return '\n'.join(lines)


def message_names(section):
    ros = '%s/%s/%s' % (section.package, section.kind, section.name)
    dds = '%s::%s::dds_::%s_' % (section.package, section.kind, section.name)
    return ros, dds


def include_of(section):
    return '%s/%s/%s.hpp' % (section.package, section.kind, snake_case(section.name))


def action_wrappers(package, name):
    """Sections of the services and the feedback message that wrap an action."""
    texts = {
        'SendGoal_Request': 'unique_identifier_msgs/UUID goal_id\n%s_Goal goal\n' % name,
        'SendGoal_Response': 'bool accepted\nbuiltin_interfaces/Time stamp\n',
        'GetResult_Request': 'unique_identifier_msgs/UUID goal_id\n',
        'GetResult_Response': 'int8 status\n%s_Result result\n' % name,
        'FeedbackMessage': 'unique_identifier_msgs/UUID goal_id\n%s_Feedback feedback\n' % name,
    }
    return {k: Section(package, '%s_%s' % (name, k), v, 'action') for k, v in texts.items()}


HEADER_TOP = '''// Generated by rosidl_generator_cpp from %s; do not edit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "rosidl_runtime_cpp/cdr.hpp"
#include "rosidl_runtime_cpp/traits.hpp"
'''


def generate_header(interface, registry):
    gen = Generator(registry)
    package = interface.package
    kind = interface.kind
    name = interface.name
    messages = []  # sections in dependency order within the file
    services = []  # (service name, request, response)
    if kind == 'msg':
        messages.append(interface.sections[''])
    elif kind == 'srv':
        req, res = interface.sections['Request'], interface.sections['Response']
        messages += [req, res]
        services.append((name, req, res))
    else:
        goal, result, feedback = (interface.sections[k] for k in ('Goal', 'Result', 'Feedback'))
        wrappers = action_wrappers(package, name)
        messages += [goal, result, feedback] + [wrappers[k] for k in (
            'SendGoal_Request', 'SendGoal_Response', 'GetResult_Request',
            'GetResult_Response', 'FeedbackMessage')]
        services.append((name + '_SendGoal', wrappers['SendGoal_Request'], wrappers['SendGoal_Response']))
        services.append((name + '_GetResult', wrappers['GetResult_Request'], wrappers['GetResult_Response']))

    includes = set()
    own = {id(s) for s in messages}
    for s in messages:
        for dep in s.dependencies():
            target = registry.lookup(dep, s.name)
            if id(target) not in own:
                includes.add(include_of(target))
    if kind == 'action':
        includes.add('action_msgs/msg/goal_status_array.hpp')
        includes.add('action_msgs/srv/cancel_goal.hpp')

    out = [HEADER_TOP % os.path.relpath(interface.path, os.path.dirname(os.path.dirname(interface.path)))]
    for inc in sorted(includes):
        out.append('#include "%s"' % inc)
    out.append('')
    out.append('namespace %s\n{\nnamespace %s\n{\n' % (package, kind))
    for s in messages:
        out.append(gen.struct(s))
        out.append('')
    for sname, req, res in services:
        out.append('struct %s\n{\n  using Request = %s;\n  using Response = %s;\n};\n'
                   % (sname, req.name, res.name))
    if kind == 'action':
        out.append('''struct %(n)s
{
  using Goal = %(n)s_Goal;
  using Result = %(n)s_Result;
  using Feedback = %(n)s_Feedback;
  struct Impl
  {
    using SendGoalService = %(n)s_SendGoal;
    using GetResultService = %(n)s_GetResult;
    using FeedbackMessage = %(n)s_FeedbackMessage;
    using CancelGoalService = ::action_msgs::srv::CancelGoal;
    using GoalStatusMessage = ::action_msgs::msg::GoalStatusArray;
  };
};
''' % {'n': name})
    out.append('}  // namespace %s\n}  // namespace %s\n' % (kind, package))

    out.append('namespace rosidl_generator_traits\n{\n')
    for s in messages:
        ros, _ = message_names(s)
        out.append(gen.traits(cpp_name(s), ros, 'is_message'))
        if s.name.endswith('_Request'):
            out.append('template<> struct is_service_request<%s> : std::true_type {};' % cpp_name(s))
        elif s.name.endswith('_Response'):
            out.append('template<> struct is_service_response<%s> : std::true_type {};' % cpp_name(s))
        out.append('')
    for sname, req, res in services:
        full = '%s::%s::%s' % (package, kind, sname)
        out.append(gen.traits(full, '%s/%s/%s' % (package, kind, sname), 'is_service'))
        out.append('')
    if kind == 'action':
        full = '%s::action::%s' % (package, name)
        out.append(gen.traits(full, '%s/action/%s' % (package, name), 'is_action'))
        out.append('')
    out.append('}  // namespace rosidl_generator_traits\n')

    out.append('namespace rosidl_runtime_cpp\n{\n')
    for s in messages:
        ros, dds = message_names(s)
        out.append(gen.type_support(s, ros, dds))
        out.append('')
    for sname, req, res in services:
        full = '%s::%s::%s' % (package, kind, sname)
        out.append('''template<>
struct ServiceTypeSupport<%(full)s>
{
  using Request = %(req)s;
  using Response = %(res)s;
  static constexpr const char * ros_name = "%(ros)s";
  static constexpr const char * request_dds_name = "%(reqdds)s";
  static constexpr const char * response_dds_name = "%(resdds)s";
};
''' % {'full': full, 'req': cpp_name(req), 'res': cpp_name(res),
       'ros': '%s/%s/%s' % (package, kind, sname),
       'reqdds': message_names(req)[1], 'resdds': message_names(res)[1]})
    out.append('}  // namespace rosidl_runtime_cpp\n')
    return '\n'.join(line for line in out if line is not None)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--package', required=True)
    parser.add_argument('--source-dir', required=True)
    parser.add_argument('--output-dir', required=True)
    parser.add_argument('--dep', action='append', default=[])
    parser.add_argument('--list-outputs', action='store_true')
    parser.add_argument('files', nargs='+')
    args = parser.parse_args(argv)

    deps = {}
    for d in args.dep:
        name, _, path = d.partition('=')
        deps[name] = path

    try:
        interfaces = [interface_from_file(args.package, os.path.join(args.source_dir, f))
                      for f in args.files]
        outputs = [os.path.join(args.output_dir, args.package, i.kind, snake_case(i.name) + '.hpp')
                   for i in interfaces]
        registry = Registry(args.package, deps)
        for i in interfaces:
            if i.kind == 'msg':
                registry.add(i.sections[''])
            else:
                for section in i.sections.values():
                    registry.add(section)
        texts = [generate_header(i, registry) for i in interfaces]
        # Listing runs when the build is configured: every fault of the
        # definitions shows then, before anything is built.
        if args.list_outputs:
            print(';'.join(outputs))
            return 0
        for text, path in zip(texts, outputs):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            tmp = '%s.%d.tmp' % (path, os.getpid())
            with open(tmp, 'w', encoding='utf-8') as f:
                f.write(text)
            os.replace(tmp, path)
    except (DefinitionError, OSError) as e:
        print('rosidl_generator_cpp: error: %s' % e, file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
