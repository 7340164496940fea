"""Install the package index, the description and the QP controller's share
folder into a throw-away prefix and use them from there: the index finds the
packages, the registry module is a plain file, and both profile readers give
the same answers as from the build tree."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_ROOT = os.path.dirname(os.path.dirname(HERE))
BINARY_DIR = os.environ["TOBRIN_BINARY_DIR"]
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
PROBE = os.environ["TOBRIN_SHARE_PROBE"]
BUILD_PREFIX = os.environ["TOBRIN_BUILD_PREFIX"]
PACKAGE_DIRS = ["platform/ros/ament_index", "tobrin_description", "robot_node/tobrin_qp_controller"]
# Of the QP controller package only its index marker and config/ concern us;
# its programs and libraries may not be built when this runs.
DATA_ONLY = {"robot_node/tobrin_qp_controller"}
INSTALL_BLOCK = re.compile(r"^if\(CMAKE_INSTALL_COMPONENT .*?^endif\(\)$", re.S | re.M)
DATA_DESTINATION = re.compile(r'file\(INSTALL DESTINATION "\$\{CMAKE_INSTALL_PREFIX\}/share/'
                              r'(ament_index/resource_index/packages|tobrin_qp_controller)" TYPE (FILE|DIRECTORY) ')
PELK_ARGS = ["Dorvo_Pelk_v2", "Dorvo_pelk_v2", "7"] + ["left_joint%d" % k for k in range(1, 8)] + ["7"] + \
    ["right_joint%d" % k for k in range(1, 8)] + ["1", "lift_joint", "5"] + \
    ["body_joint%d" % k for k in range(1, 6)] + ["2", "head_joint1", "head_joint2"]
ZUN_ARGS = ["zun", "zun_kv9s_696_legacy", "7"] + ["Joint%d_L" % k for k in range(1, 8)] + ["7"] + \
    ["Joint%d_R" % k for k in range(1, 8)] + ["0", "0", "0"]


def install_scripts():
    """The per-folder install scripts of our packages in the build tree."""
    wanted = {os.path.join(SOURCE_ROOT, d) for d in PACKAGE_DIRS}
    found = {}
    for top, dirs, files in os.walk(BINARY_DIR):
        dirs[:] = [d for d in dirs if d not in ("prefix", "CMakeFiles", "node", "tests")]
        if top[len(BINARY_DIR):].count(os.sep) > 4:
            dirs[:] = []
        if "cmake_install.cmake" in files:
            with open(os.path.join(top, "cmake_install.cmake")) as f:
                first = f.readline()
            source = first.split("directory:", 1)[-1].strip()
            if source in wanted:
                found[source] = os.path.join(top, "cmake_install.cmake")
    return {d: found[d] for d in sorted(wanted) if d in found}, wanted - set(found)


def data_only_script(script, out_dir):
    """The install steps of script that copy the index marker and share data."""
    with open(script) as f:
        blocks = [b for b in INSTALL_BLOCK.findall(f.read()) if DATA_DESTINATION.search(b) and b.count("\n") == 2]
    assert blocks, "no data install steps in " + script
    path = os.path.join(out_dir, os.path.basename(os.path.dirname(script)) + "_data_install.cmake")
    with open(path, "w") as f:
        f.write("\n".join(blocks) + "\n")
    return path


def program_script(*path):
    """A profile reader script as the program embeds it, from its source."""
    with open(os.path.join(os.environ.get("TOBRIN_SOURCE_DIR", os.path.join(HERE, "..", "..")), *path)) as f:
        return f.read()


def run_in(prefix, argv):
    env = dict(os.environ, AMENT_PREFIX_PATH=prefix,
               PYTHONPATH=os.path.join(prefix, "lib", "python3", "site-packages"))
    for k in ("HESK_ROBOT_PROFILE_ID", "HESK_ROBOT_MODEL_DIGEST", "HESK_ROBOT_PLATFORM", "HESK_ROBOT_MODEL"):
        env.pop(k, None)
    return subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=60)


class InstalledPrefix(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="tobrin_install_")
        scripts, missing = install_scripts()
        if missing:
            raise AssertionError("no install script for %s" % sorted(missing))
        work = tempfile.mkdtemp(prefix="tobrin_install_scripts_")
        for source, script in scripts.items():
            if os.path.relpath(source, SOURCE_ROOT) in DATA_ONLY:
                script = data_only_script(script, work)
            subprocess.run([CMAKE, "-DCMAKE_INSTALL_PREFIX=" + cls.prefix, "-P", script], check=True,
                           stdout=subprocess.DEVNULL, timeout=120)
        shutil.rmtree(work)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix)

    def test_layout(self):
        p = self.prefix
        for rel in ("share/ament_index/resource_index/packages/tobrin_description",
                    "share/ament_index/resource_index/packages/tobrin_qp_controller",
                    "share/ament_index/resource_index/packages/ament_index_cpp",
                    "share/tobrin_description/package.xml",
                    "share/tobrin_description/config/robot_profiles.yaml",
                    "share/tobrin_description/mjcf/scene_teleop_vexa.xml",
                    "share/tobrin_description/mjcf/pelk_v2/tobrin_pelk_v2.xml",
                    "share/tobrin_description/mjcf/tobrin_zun_mink.xml",
                    "share/tobrin_qp_controller/config/ik_tasks.yaml",
                    "share/tobrin_qp_controller/config/pelk_v2/robot_param.yaml",
                    "share/tobrin_qp_controller/config/velocity_limits/pelk_v2.json",
                    "share/tobrin_qp_controller/config/collision_pairs/pelk_v2.json",
                    "lib/tobrin_description/robot_profiles.py",
                    "lib/python3/site-packages/ament_index_python/packages.py"):
            with self.subTest(file=rel):
                full = os.path.join(p, rel)
                self.assertTrue(os.path.isfile(full))
                self.assertFalse(os.path.islink(full), "an installed tree must not point back into the sources")

    def test_cpp_lookup(self):
        for prefix in (self.prefix, BUILD_PREFIX):
            with self.subTest(prefix=prefix):
                result = run_in(prefix, [PROBE, "tobrin_description", "tobrin_qp_controller"])
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertEqual(result.stdout.decode().split(),
                                 [os.path.join(prefix, "share", "tobrin_description"),
                                  os.path.join(prefix, "share", "tobrin_qp_controller")])
        result = run_in(self.prefix, [PROBE, "no_such_package"])
        self.assertEqual(result.returncode, 2)
        self.assertIn("no_such_package", result.stderr.decode())

    def test_profile_readers_match_build_tree(self):
        node = program_script("robot_node", "tobrin_ros2_control", "src", "robot_node", "profile_script.py")
        fk = program_script("robot_node", "tobrin_qp_controller", "src", "joint_cmd_mux", "final_fk_profile_script.py")
        for args in (PELK_ARGS, ZUN_ARGS):
            with self.subTest(profile=args[1]):
                installed = run_in(self.prefix, ["/usr/bin/python3", "-I", "-B", "-c", node] + args)
                built = run_in(BUILD_PREFIX, ["/usr/bin/python3", "-I", "-B", "-c", node] + args)
                self.assertEqual(installed.returncode, 0, installed.stderr.decode())
                self.assertEqual(installed.stdout, built.stdout)
                payload = installed.stdout.decode().split("\n")[2]
                with tempfile.TemporaryDirectory() as folder:
                    answer = run_in(self.prefix, ["/usr/bin/python3", "-B", "-c", fk, payload, folder])
                    self.assertEqual(answer.returncode, 0, answer.stderr.decode())
                    scene = __import__("json").loads(answer.stdout)["scene"]
                    self.assertTrue(scene.startswith(folder if args is ZUN_ARGS else self.prefix), scene)


if __name__ == "__main__":
    unittest.main()
