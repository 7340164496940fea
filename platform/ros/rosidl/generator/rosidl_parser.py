"""Parser of ROS 2 interface definition files (.msg, .srv, .action).

Produces plain data: a package's types with their fields and constants, each
keeping the exact text it came from (bags carry that text as the schema).
"""

import os
import re

PRIMITIVES = {
    # definition type: (C++ type, wire size)
    'bool': ('bool', 1),
    'byte': ('uint8_t', 1),
    'char': ('uint8_t', 1),
    'int8': ('int8_t', 1),
    'uint8': ('uint8_t', 1),
    'int16': ('int16_t', 2),
    'uint16': ('uint16_t', 2),
    'int32': ('int32_t', 4),
    'uint32': ('uint32_t', 4),
    'int64': ('int64_t', 8),
    'uint64': ('uint64_t', 8),
    'float32': ('float', 4),
    'float64': ('double', 8),
}
STRING = 'string'
# What an empty section (request without fields, std_msgs/Empty) carries on the wire.
PLACEHOLDER = 'structure_needs_at_least_one_member'

SEPARATOR = re.compile(r'^---[ \t]*\r?$', re.MULTILINE)
NAME_RE = re.compile(r'^[a-z][a-z0-9_]*$')
CONSTANT_NAME_RE = re.compile(r'^[A-Z][A-Z0-9_]*$')
TYPE_RE = re.compile(
    r'^(?:(?P<pkg>[a-z][a-z0-9_]*)/)?(?P<base>[A-Za-z][A-Za-z0-9_]*)'
    r'(?:<=(?P<strbound>\d+))?'
    r'(?:\[(?P<bounded><=)?(?P<size>\d*)\])?$')


class DefinitionError(Exception):
    pass


def snake_case(name):
    """File stem of a type's header, as ROS 2 names them (IKRequest -> ik_request)."""
    value = re.sub(r'(.)([A-Z][a-z]+)', r'\1_\2', name)
    value = re.sub(r'([a-z0-9])([A-Z])', r'\1_\2', value)
    return value.lower()


class FieldType:
    """One field's type: a primitive, a string or a message, maybe an array."""

    def __init__(self, text, package):
        m = TYPE_RE.match(text)
        if not m:
            raise DefinitionError("invalid type '%s'" % text)
        base = m.group('base')
        self.package = m.group('pkg')
        self.string_bound = int(m.group('strbound')) if m.group('strbound') else None
        self.is_array = m.group('size') is not None or m.group('bounded') is not None
        self.array_size = None      # fixed arrays
        self.array_bound = None     # bounded sequences
        if self.is_array:
            size = m.group('size')
            if m.group('bounded'):
                if not size:
                    raise DefinitionError("bounded array without bound in '%s'" % text)
                self.array_bound = int(size)
            elif size:
                self.array_size = int(size)
                if self.array_size == 0:
                    raise DefinitionError("array of size zero in '%s'" % text)
        if self.package is None and (base in PRIMITIVES or base == STRING):
            self.base = base
            self.is_primitive = base in PRIMITIVES
            self.is_string = base == STRING
        elif base in ('wstring', 'time', 'duration'):
            raise DefinitionError("type '%s' is not supported" % base)
        else:
            self.is_primitive = False
            self.is_string = False
            self.base = base
            if self.package is None:
                self.package = package
        if self.string_bound is not None and not self.is_string:
            raise DefinitionError("only strings take a length bound: '%s'" % text)

    @property
    def is_message(self):
        return not self.is_primitive and not self.is_string

    @property
    def is_sequence(self):
        return self.is_array and self.array_size is None

    def reference(self):
        """pkg/Type of a message field, as bags name dependencies."""
        return '%s/%s' % (self.package, self.base)


class Field:
    def __init__(self, type_, name, default=None):
        self.type = type_
        self.name = name
        self.default = default  # text of the default value, if any


class Constant:
    def __init__(self, type_, name, value):
        self.type = type_
        self.name = name
        self.value = value


class Section:
    """The fields of one message (a .msg file or one part of a .srv/.action)."""

    def __init__(self, package, name, text, kind, path=None, first_line=1):
        self.package = package
        self.name = name          # e.g. IKRequest, Int_Request, MoveRelative_Goal
        self.text = text          # exact definition text
        self.kind = kind          # 'msg', 'srv' or 'action': the namespace
        self.path = path          # the definition file, for messages
        self.first_line = first_line  # line of `text` in that file
        self.fields = []
        self.constants = []
        self.placeholder = False  # true when the definition has no field
        _parse_section(self, text)
        if not self.fields:
            self.placeholder = True
            self.fields.append(Field(FieldType('uint8', package), PLACEHOLDER))

    def dependencies(self):
        """Message types the fields use, sorted and without repeats."""
        refs = set()
        for f in self.fields:
            if f.type.is_message:
                refs.add(f.type.reference())
        return sorted(refs)


def _strip_comment(line):
    # A '#' inside a quoted string default is not a comment.
    quote = None
    for i, c in enumerate(line):
        if quote:
            if c == '\\':
                continue
            if c == quote:
                quote = None
        elif c in '"\'':
            quote = c
        elif c == '#':
            return line[:i]
    return line


def _parse_section(section, text):
    names = set()
    for number, raw in enumerate(text.splitlines(), section.first_line):
        line = _strip_comment(raw).strip()
        if not line:
            continue
        if section.path:
            where = '%s:%d (%s/%s)' % (section.path, number, section.package, section.name)
        else:
            where = '%s/%s line %d' % (section.package, section.name, number)
        parts = line.split(None, 1)
        if len(parts) != 2:
            raise DefinitionError('%s: expected "<type> <name>"' % where)
        type_text, rest = parts
        try:
            ftype = FieldType(type_text, section.package)
        except DefinitionError as e:
            raise DefinitionError('%s: %s' % (where, e))
        rest = rest.strip()
        m = re.match(r'^([A-Za-z][A-Za-z0-9_]*)\s*=\s*(.*)$', rest)
        if m and (ftype.is_primitive or ftype.is_string) and not ftype.is_array:
            name, value = m.group(1), m.group(2).strip()
            if not CONSTANT_NAME_RE.match(name):
                raise DefinitionError("%s: constant name '%s' must be upper case" % (where, name))
            if ftype.is_string:
                value = _unquote(value) if value[:1] in '"\'' else value
            try:
                parse_value(ftype.base, value)
            except DefinitionError as e:
                raise DefinitionError('%s: constant %s: %s' % (where, name, e))
            section.constants.append(Constant(ftype, name, value))
            if name in names:
                raise DefinitionError("%s: '%s' defined twice" % (where, name))
            names.add(name)
            continue
        name_and_default = rest.split(None, 1)
        name = name_and_default[0]
        if not NAME_RE.match(name) or '__' in name or name.endswith('_'):
            raise DefinitionError("%s: invalid field name '%s'" % (where, name))
        if name in names:
            raise DefinitionError("%s: '%s' defined twice" % (where, name))
        names.add(name)
        default = name_and_default[1].strip() if len(name_and_default) > 1 else None
        if default is not None and ftype.is_message:
            raise DefinitionError('%s: a message field takes no default value' % where)
        if default is not None:
            try:
                check_default(ftype, default)
            except DefinitionError as e:
                raise DefinitionError('%s: default of %s: %s' % (where, name, e))
        section.fields.append(Field(ftype, name, default))


def _unquote(value):
    if len(value) < 2 or value[-1] != value[0]:
        raise DefinitionError('unterminated string %s' % value)
    body = value[1:-1]
    out = []
    i = 0
    while i < len(body):
        c = body[i]
        if c == '\\' and i + 1 < len(body):
            i += 1
            c = body[i]
        out.append(c)
        i += 1
    return ''.join(out)


def parse_string_value(text):
    text = text.strip()
    if text[:1] in '"\'':
        return _unquote(text)
    return text


def parse_value(base, text):
    """A constant's or default's value as Python data, checked against its type."""
    if base == STRING:
        return parse_string_value(text)
    if base == 'bool':
        lowered = text.strip().lower()
        if lowered in ('true', '1'):
            return True
        if lowered in ('false', '0'):
            return False
        raise DefinitionError("invalid bool value '%s'" % text)
    if base in ('float32', 'float64'):
        try:
            return float(text)
        except ValueError:
            raise DefinitionError("invalid %s value '%s'" % (base, text))
    try:
        value = int(text.strip(), 0)
    except ValueError:
        raise DefinitionError("invalid %s value '%s'" % (base, text))
    bits = PRIMITIVES[base][1] * 8
    signed = base.startswith('int')
    low, high = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if signed else (0, (1 << bits) - 1)
    if not low <= value <= high:
        raise DefinitionError("value %s out of range of %s" % (text.strip(), base))
    return value


def check_default(ftype, text):
    """Refuses a default its field cannot hold (values, count, bounds)."""
    values = parse_array_value(text) if ftype.is_array else [text]
    if ftype.array_size is not None and len(values) != ftype.array_size:
        raise DefinitionError('has %d values, not %d' % (len(values), ftype.array_size))
    if ftype.array_bound is not None and len(values) > ftype.array_bound:
        raise DefinitionError('exceeds its bound')
    for v in values:
        value = parse_value(ftype.base, v)
        if ftype.string_bound is not None and len(value.encode()) > ftype.string_bound:
            raise DefinitionError('exceeds its bound')


def parse_array_value(text):
    """Elements of an array default '[1, 2, 3]' as texts."""
    text = text.strip()
    if not (text.startswith('[') and text.endswith(']')):
        raise DefinitionError("array default must be written as [a, b, ...]: '%s'" % text)
    body = text[1:-1].strip()
    if not body:
        return []
    items, current, quote = [], [], None
    for c in body:
        if quote:
            current.append(c)
            if c == quote:
                quote = None
        elif c in '"\'':
            quote = c
            current.append(c)
        elif c == ',':
            items.append(''.join(current).strip())
            current = []
        else:
            current.append(c)
    items.append(''.join(current).strip())
    return items


class Interface:
    """One definition file: a message, a service or an action."""

    def __init__(self, package, kind, name, path):
        self.package = package
        self.kind = kind  # 'msg', 'srv', 'action'
        self.name = name
        self.path = path
        with open(path, encoding='utf-8') as f:
            self.text = f.read()
        if kind == 'msg':
            self.sections = {'': Section(package, name, self.text, 'msg', path)}
        else:
            parts = SEPARATOR.split(self.text)
            names = ['Request', 'Response'] if kind == 'srv' else ['Goal', 'Result', 'Feedback']
            if len(parts) != len(names):
                raise DefinitionError('%s: expected %d sections separated by ---, found %d'
                                      % (path, len(names), len(parts)))
            self.sections = {}
            line = 1
            for part_name, text in zip(names, parts):
                if part_name != names[0] and text.startswith('\n'):
                    text = text[1:]
                    line += 1  # the separator's line
                self.sections[part_name] = Section(
                    package, '%s_%s' % (name, part_name), text, kind, path, line)
                line += text.count('\n')


def interface_from_file(package, path):
    stem, ext = os.path.splitext(os.path.basename(path))
    kind = ext[1:]
    if kind not in ('msg', 'srv', 'action'):
        raise DefinitionError('%s: not a .msg, .srv or .action file' % path)
    if not re.match(r'^[A-Z][A-Za-z0-9]*$', stem):
        raise DefinitionError('%s: type names are CamelCase' % path)
    return Interface(package, kind, stem, path)
