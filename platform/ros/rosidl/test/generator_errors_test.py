#!/usr/bin/python3
"""The generator refuses faulty definitions with a message naming the fault,
names headers as ROS 2 does, and builds the schema text in bag order."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
GENERATOR = os.path.join(HERE, '..', 'generator', 'rosidl_generator_cpp.py')
sys.path.insert(0, os.path.join(HERE, '..', 'generator'))

from rosidl_generator_cpp import Registry  # noqa: E402
from rosidl_parser import interface_from_file, snake_case  # noqa: E402


def write(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w') as f:
            f.write(text)


def run(files, deps=(), package='pkg', list_outputs=False):
    """Runs the generator on files {relpath: text}; returns (code, stderr)."""
    with tempfile.TemporaryDirectory() as root:
        src = os.path.join(root, 'src')
        write(src, files)
        args = ['/usr/bin/python3', GENERATOR, '--package', package, '--source-dir', src,
                '--output-dir', os.path.join(root, 'out')]
        for name, dep_files in deps:
            write(os.path.join(root, name), dep_files)
            args += ['--dep', '%s=%s' % (name, os.path.join(root, name))]
        if list_outputs:
            args.append('--list-outputs')
        result = subprocess.run(args + sorted(files), capture_output=True, text=True)
        return result.returncode, result.stderr


class Refusals(unittest.TestCase):
    CASES = [
        ('unknown type', {'msg/A.msg': 'Missing field\n'}, "unknown type 'pkg/Missing'"),
        ('package not a dependency', {'msg/A.msg': 'other_msgs/B b\n'}, 'among the DEPENDENCIES'),
        ('invalid field name', {'msg/A.msg': 'int32 Bad\n'}, "invalid field name 'Bad'"),
        ('double underscore', {'msg/A.msg': 'int32 a__b\n'}, "invalid field name 'a__b'"),
        ('field twice', {'msg/A.msg': 'int32 a\nint32 a\n'}, "'a' defined twice"),
        ('no name', {'msg/A.msg': 'int32\n'}, 'expected "<type> <name>"'),
        ('invalid type', {'msg/A.msg': 'int32[x] a\n'}, "invalid type 'int32[x]'"),
        ('wstring', {'msg/A.msg': 'wstring a\n'}, "'wstring' is not supported"),
        ('bounded non-string', {'msg/A.msg': 'int32<=3 a\n'}, 'only strings take a length bound'),
        ('default of a message', {'msg/A.msg': 'B b 1\n', 'msg/B.msg': 'int8 x\n'},
         'a message field takes no default value'),
        ('array default of the wrong size', {'msg/A.msg': 'int32[3] a [1, 2]\n'}, 'has 2 values, not 3'),
        ('constant out of range', {'msg/A.msg': 'uint8 X=300\n'}, 'out of range of uint8'),
        ('negative unsigned default', {'msg/A.msg': 'uint32 a -1\n'}, 'out of range of uint32'),
        ('invalid bool', {'msg/A.msg': 'bool a maybe\n'}, "invalid bool value 'maybe'"),
        ('lower-case constant', {'msg/A.msg': 'int32 x=1\n'}, "constant name 'x' must be upper case"),
        ('service without separator', {'srv/S.srv': 'int32 a\n'}, 'expected 2 sections'),
        ('action with two sections', {'action/X.action': 'int32 a\n---\nint32 b\n'}, 'expected 3 sections'),
        ('zero-size array', {'msg/A.msg': 'int32[0] a\n'}, 'array of size zero'),
        ('default out of range', {'msg/A.msg': 'uint8 x 256\n'}, 'out of range of uint8'),
        ('array element out of range', {'msg/A.msg': 'int8[] v [1, 128]\n'}, 'out of range of int8'),
        ('bounded sequence default too long', {'msg/A.msg': 'int32[<=1] v [1, 2]\n'},
         'exceeds its bound'),
        ('bounded string default too long', {'msg/A.msg': 'string<=2 s "abc"\n'}, 'exceeds its bound'),
    ]

    def test_cases(self):
        for name, files, message in self.CASES:
            with self.subTest(name):
                code, err = run(files)
                self.assertNotEqual(code, 0)
                self.assertIn(message, err)

    def test_messages_name_package_file_and_line(self):
        for name, files, where in [
            ('message', {'msg/A.msg': '# c\nint32 ok\nuint8 x 256\n'},
             os.path.join('src', 'msg', 'A.msg') + ':3 (pkg/A): default of x: value 256 out of range'),
            ('constant', {'msg/A.msg': 'uint8 X=300\n'},
             os.path.join('msg', 'A.msg') + ':1 (pkg/A): constant X: value 300 out of range'),
            ('service response', {'srv/S.srv': 'int32 a\n---\n# r\nuint8 b 300\n'},
             os.path.join('srv', 'S.srv') + ':4 (pkg/S_Response): default of b'),
            ('action feedback', {'action/X.action': 'int32 a\n---\n---\nbool f maybe\n'},
             os.path.join('action', 'X.action') + ':4 (pkg/X_Feedback): default of f'),
        ]:
            with self.subTest(name):
                for listing in (False, True):
                    code, err = run(files, list_outputs=listing)
                    self.assertNotEqual(code, 0)
                    self.assertIn(where, err)

    def test_listing_outputs_checks_the_definitions(self):
        # Listing runs when the build is configured; an unknown type shows then.
        code, err = run({'msg/A.msg': 'Missing field\n'}, list_outputs=True)
        self.assertNotEqual(code, 0)
        self.assertIn("unknown type 'pkg/Missing'", err)
        code, err = run({'msg/A.msg': 'int32 a 1\n'}, list_outputs=True)
        self.assertEqual(code, 0, err)

    def test_accepts_what_interface_packages_write(self):
        code, err = run({
            'msg/A.msg': '# comment\nint32 X=-5  # trailing\nstring S="a#b"\n'
                         'float64 w 1\nint32[2] p [3, 4]\nstring<=4 s "abc"\nB[<=2] b\nbool f true\n',
            'msg/B.msg': '',
            'srv/S.srv': '---\n',
            'action/X.action': 'int32 a\n---\n---\n',
        }, deps=[('action_msgs', {}), ('unique_identifier_msgs', {'msg/UUID.msg': 'uint8[16] uuid\n'}),
                 ('builtin_interfaces', {'msg/Time.msg': 'int32 sec\nuint32 nanosec\n'})])
        self.assertEqual(code, 0, err)


class Names(unittest.TestCase):
    def test_snake_case(self):
        for camel, snake in [('IKRequest', 'ik_request'), ('UInt8', 'u_int8'), ('ColorRGBA', 'color_rgba'),
                             ('TFMessage', 'tf_message'), ('Int16MultiArray', 'int16_multi_array'),
                             ('JointcmdArm', 'jointcmd_arm'), ('Jointfeedback', 'jointfeedback'),
                             ('PoseWithCovarianceStamped', 'pose_with_covariance_stamped'),
                             ('MoveJ', 'move_j'), ('TF2Error', 'tf2_error'), ('UUID', 'uuid')]:
            self.assertEqual(snake_case(camel), snake)


class SchemaText(unittest.TestCase):
    def test_dependencies_once_depth_first_sorted(self):
        with tempfile.TemporaryDirectory() as root:
            write(root, {
                'a/msg/Top.msg': 'b/Mid m\nLeaf l\nb/Mid again\n',
                'a/msg/Leaf.msg': 'int8 x\n',
                'b/msg/Mid.msg': 'a/Leaf leaf\nc/Deep d\n',
                'c/msg/Deep.msg': 'int8 y\n',
            })
            registry = Registry('a', {'b': os.path.join(root, 'b'), 'c': os.path.join(root, 'c')})
            registry.add(interface_from_file('a', os.path.join(root, 'a/msg/Leaf.msg')).sections[''])
            top = interface_from_file('a', os.path.join(root, 'a/msg/Top.msg')).sections['']
            rule = '=' * 80
            self.assertEqual(
                registry.full_definition(top),
                'b/Mid m\nLeaf l\nb/Mid again\n'
                '\n' + rule + '\nMSG: a/Leaf\nint8 x\n'
                '\n' + rule + '\nMSG: b/Mid\na/Leaf leaf\nc/Deep d\n'
                '\n' + rule + '\nMSG: c/Deep\nint8 y\n')


if __name__ == '__main__':
    unittest.main()
