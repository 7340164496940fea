"""The profile registry module and the two profile reader scripts that load
it (robot node and joint command multiplexer), run the way the nodes run
them: /usr/bin/python3 -I -B -c <script> ..., against the prefix found
through AMENT_PREFIX_PATH. Both scripts are the ones the programs embed
(their source files in the robot node packages)."""

import hashlib
import importlib.util
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

from ament_index_python.packages import get_package_prefix, get_package_share_directory

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"


# the file the robot node embeds at build time
NODE_SCRIPT_PATH = os.path.join(os.environ.get("TOBRIN_SOURCE_DIR", os.path.join(HERE, "..", "..")),
                                "robot_node", "tobrin_ros2_control", "src", "robot_node", "profile_script.py")
with open(NODE_SCRIPT_PATH) as f:
    NODE_SCRIPT = f.read()
# the file railyard embeds at build time
FK_SCRIPT_PATH = os.path.join(os.environ.get("TOBRIN_SOURCE_DIR", os.path.join(HERE, "..", "..")),
                              "robot_node", "tobrin_qp_controller", "src", "joint_cmd_mux",
                              "final_fk_profile_script.py")
with open(FK_SCRIPT_PATH) as f:
    FK_SCRIPT = f.read()
ARMS = {side: ["%s_joint%d" % (side, k) for k in range(1, 8)] for side in ("left", "right")}
ZUN_ARMS = {side: ["Joint%d_%s" % (k, tag) for k in range(1, 8)] for side, tag in (("left", "L"), ("right", "R"))}
ZUN_HOME = [1.7, -1.1, -1.1, -2.0, -0.37, 0.13, 0.55, -1.7, -1.1, 1.1, -2.0, 0.37, 0.13, -0.55]
# hardware-link home poses of the two arms, degrees
HOME_A = [73.599, -63.546, -21.671, -48.365, 0.024, 0.005, 0.008]
HOME_B = [-73.599, -63.546, 21.671, -48.365, 0.024, 0.005, 0.008]

# robot node parameters of each installed robot: robot_type and joint groups
NODE_SETUPS = {
    "zun_kv9s_696_legacy": ("zun", dict(ZUN_ARMS, lift=[], body=[], head=[])),
    "zun_kv9s_696_new": ("zun", dict(ZUN_ARMS, lift=[], body=[], head=[])),
    "Dorvo_pelk_v2": ("Dorvo_Pelk_v2", dict(ARMS, lift=["lift_joint"],
                                           body=["body_joint%d" % k for k in range(1, 6)],
                                           head=["head_joint1", "head_joint2"])),
    "Dorvo_brenlo_v1": ("Dorvo_Brenlo_v1", dict(ARMS, lift=[], body=["waist_joint_1", "waist_joint_2", "waist_joint_3"],
                                               head=["head_joint1", "head_joint2"])),
}
PAYLOAD_KEYS = {"profile_id", "robot_platform", "robot_family", "active_dof", "group_counts", "model_digest",
                "frames", "capabilities", "schema_version", "sdk_robot_identity", "sdk_contract"}


def load_registry_module():
    spec = importlib.util.spec_from_file_location(
        "authoritative_robot_profiles",
        str(Path(get_package_prefix("tobrin_description")) / "lib" / "tobrin_description" / "robot_profiles.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


MODULE = load_registry_module()
SHARE = get_package_share_directory("tobrin_description")
REGISTRY_PATH = os.path.join(SHARE, "config", "robot_profiles.yaml")


def node_args(robot_type, profile, groups):
    args = [robot_type, profile]
    for g in ("left", "right", "lift", "body", "head"):
        args += [str(len(groups[g]))] + groups[g]
    return args


def run(script, args, env=None):
    environment = dict(os.environ)
    for k in ("HESK_ROBOT_PROFILE_ID", "HESK_ROBOT_MODEL_DIGEST", "HESK_ROBOT_PLATFORM", "HESK_ROBOT_MODEL"):
        environment.pop(k, None)
    environment.update(env or {})
    return subprocess.run([PYTHON, "-B", "-c", script] + args, env=environment, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)


def run_isolated(script, args, env=None):
    """As the robot node runs its child: isolated, with only the prefix path
    and the selection variables it passes on."""
    environment = {"AMENT_PREFIX_PATH": os.environ["AMENT_PREFIX_PATH"]}
    environment.update(env or {})
    return subprocess.run([PYTHON, "-I", "-B", "-c", script] + args, env=environment, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)


def run_node(pid, selection=None, env=None, robot_type=None, groups=None):
    rt, gs = NODE_SETUPS[pid]
    return run_isolated(NODE_SCRIPT, node_args(robot_type or rt, pid if selection is None else selection,
                                               groups or gs), env)


def urdf_limits(rel):
    root = ET.parse(os.path.join(SHARE, rel)).getroot()
    return {j.get("name"): {k: float(v) for k, v in j.find("limit").attrib.items()}
            for j in root.findall("joint") if j.find("limit") is not None}


def published_profile(payload):
    """What the robot node publishes from the reader's payload."""
    p = dict(payload)
    p.pop("planner_velocity_limits", None)
    p.pop("home_recovery_velocity_limits", None)
    if p["robot_family"] == "zun":
        p["runtime_sdk_version"] = "4.7.1"
        p["control_verified"] = True
    return json.dumps(p, sort_keys=True, separators=(",", ":"))


def expected_digest(profile):
    h = hashlib.sha256()
    for rel in (profile["resources"]["urdf"], profile["resources"]["mjcf"]):
        with open(os.path.join(SHARE, rel), "rb") as f:
            blob = f.read()
        h.update(len(blob).to_bytes(8, "big"))
        h.update(blob)
    return h.hexdigest()


class RegistryModule(unittest.TestCase):
    def setUp(self):
        self.r = MODULE.Registry(Path(REGISTRY_PATH))

    def test_data_shape(self):
        data = self.r.data
        for key in ("schema_version", "sdk_contract", "profiles", "layouts"):
            self.assertIn(key, data)
        for pid, prof in data["profiles"].items():
            self.assertIsInstance(prof["sdk_robot_identity"], str)
            self.assertIn(prof["layout"], data["layouts"])
            for row in data["layouts"][prof["layout"]]:
                self.assertLessEqual({"urdf_name", "group", "group_index"}, set(row))

    def test_runtime_profiles(self):
        for pid in self.r.data["profiles"]:
            with self.subTest(profile=pid):
                p = self.r.runtime_profile(pid)
                self.assertEqual(json.loads(json.dumps(p)), p, "plain JSON values only")
                self.assertEqual(p["profile_id"], pid)
                self.assertEqual(p["model_digest"], expected_digest(p))
                self.assertEqual(p["frames"]["qp"], {"base": "base_link", "tracking": "tracking_base_link",
                                                     "left_tcp": "left_tool", "right_tcp": "right_tool"})
                self.assertEqual(p["capabilities"], sorted(p["capabilities"]))
                self.assertEqual([j["q_index"] for j in p["joints"]], list(range(p["active_dof"])))
                self.assertEqual([j["v_index"] for j in p["joints"]], list(range(p["active_dof"])))
                counts = p["group_counts"]
                self.assertEqual(p["active_dof"], 14 + counts["body"] + counts["lift"] + counts["head"])
                slots = {}
                for j in p["joints"]:
                    slots.setdefault(j["wire_group"], []).append(j["wire_index"])
                    if p["robot_family"] != "zun":
                        self.assertEqual(j["qp_name"], j["urdf_name"])
                for group, size in (("left", 7), ("right", 7), ("body", 6), ("head", 3)):
                    self.assertEqual(sorted(slots.get(group, [])), sorted(set(slots.get(group, []))))
                    self.assertTrue(all(0 <= i < size for i in slots.get(group, [])))
                self.assertEqual(sorted(slots.get("body", [])), list(range(counts["body"] + counts["lift"])))

    def test_lift_travels_first_in_body_array(self):
        p = self.r.runtime_profile("Dorvo_pelk_v2")
        body = sorted((j for j in p["joints"] if j["wire_group"] == "body"), key=lambda j: j["wire_index"])
        self.assertEqual([j["urdf_name"] for j in body], ["lift_joint"] + ["body_joint%d" % k for k in range(1, 6)])
        self.assertEqual(body[0]["group"], "lift")

    def test_zun_rows(self):
        p = self.r.runtime_profile("zun_kv9s_696_legacy")
        self.assertEqual(p["robot_family"], "zun")
        self.assertEqual(p["sdk_robot_identity"], "zun")
        self.assertEqual(p["group_counts"], {"body": 0, "lift": 0, "head": 0})
        self.assertEqual([(j["urdf_name"], j["qp_name"], j["wire_index"]) for j in p["joints"]],
                         [(u, q, i % 7) for i, (u, q) in enumerate(
                             zip(ZUN_ARMS["left"] + ZUN_ARMS["right"], ARMS["left"] + ARMS["right"]))])

    def test_resource_paths(self):
        self.assertEqual(self.r.resource(Path("urdf/tobrin_pelk_v2.urdf")),
                         os.path.join(SHARE, "urdf", "tobrin_pelk_v2.urdf"))
        for bad in ("../tobrin_description/urdf/tobrin_pelk_v2.urdf", "/etc/hostname", "urdf/missing.urdf", ""):
            with self.subTest(path=bad), self.assertRaises(MODULE.ProfileError):
                self.r.resource(bad)

    def test_unknown_profile(self):
        for pid in ("zun_kv9s_696", "", None):
            with self.subTest(pid=pid), self.assertRaises(MODULE.ProfileError):
                self.r.runtime_profile(pid)

    def test_zun_qp_parameters(self):
        with tempfile.TemporaryDirectory() as out:
            qp = self.r.zun_qp_parameters("zun_kv9s_696_new", Path(out))
            scene = qp["mink_scene_file"]
            self.assertIsInstance(scene, str)
            self.assertEqual(os.path.dirname(scene), out)
            with open(scene, "rb") as a, open(os.path.join(SHARE, "mjcf", "tobrin_zun_mink.xml"), "rb") as b:
                self.assertEqual(a.read(), b.read())
            self.assertEqual((qp["body_joint_num"], qp["ik_head_joint_count"]), (0, 0))
        with self.assertRaises(MODULE.ProfileError):
            self.r.zun_qp_parameters("Dorvo_pelk_v2", tempfile.gettempdir())
        with self.assertRaises(MODULE.ProfileError):
            self.r.zun_qp_parameters("zun_kv9s_696_new", os.path.join(tempfile.gettempdir(), "no-such-folder-x"))

    def test_home_poses_inside_urdf_limits(self):
        for pid in self.r.data["profiles"]:
            with self.subTest(profile=pid):
                p = self.r.runtime_profile(pid)
                limits = urdf_limits(p["resources"]["urdf"])
                root = ET.parse(os.path.join(SHARE, p["resources"]["mjcf"])).getroot()
                home = [float(v) for v in next(k for k in root.iter("key") if k.get("name") == "home")
                        .get("qpos").split()]
                for j in p["joints"]:
                    lim = limits[j["urdf_name"]]
                    self.assertTrue(lim["lower"] <= home[j["q_index"]] <= lim["upper"], j["urdf_name"])
                arms = [[j for j in p["joints"] if j["group"] == side] for side in ("left", "right")]
                for side, pose in zip(arms, (HOME_A, HOME_B)):
                    for j, deg in zip(sorted(side, key=lambda j: j["group_index"]), pose):
                        lim = limits[j["urdf_name"]]
                        self.assertTrue(lim["lower"] <= math.radians(deg) <= lim["upper"], j["urdf_name"])
                if p["robot_family"] == "zun":
                    self.assertEqual(home, ZUN_HOME, "the VR arm model starts where the planner homes")


class BrokenPackage(unittest.TestCase):
    """A copy of the share folder with one defect each: the registry refuses it."""

    def copy_share(self):
        root = tempfile.mkdtemp(prefix="tobrin_share_")
        self.addCleanup(shutil.rmtree, root)
        share = os.path.join(root, "share")
        shutil.copytree(SHARE, share, symlinks=False)
        return share

    def edit(self, share, rel, old, new):
        p = os.path.join(share, rel)
        with open(p) as f:
            text = f.read()
        self.assertIn(old, text)
        with open(p, "w") as f:
            f.write(text.replace(old, new, 1))

    def test_defects(self):
        cases = [
            ("URDF narrower than MJCF", "urdf/tobrin_pelk_v2.urdf", 'lower="0" upper="0.35"', 'lower="0" upper="0.3"'),
            ("URDF without velocity", "urdf/tobrin_pelk_v2.urdf", 'upper="0.35" velocity="0.15"', 'upper="0.35"'),
            ("zun velocity below home speed", "urdf/tobrin_zun_kv9s_696.urdf", 'velocity="3"', 'velocity="0.1"'),
            ("joint order", "mjcf/pelk_v2/tobrin_pelk_v2.xml", 'name="head_joint1"', 'name="head_jointX"'),
            ("missing tool frame", "mjcf/tobrin_zun_mink.xml", 'name="left_tool"', 'name="left_tcp"'),
            ("include in a model file", "mjcf/tobrin_zun_mink.xml", "<worldbody>", '<include file="x.xml"/><worldbody>'),
        ]
        for label, rel, old, new in cases:
            with self.subTest(case=label):
                share = self.copy_share()
                self.edit(share, rel, old, new)
                r = MODULE.Registry(os.path.join(share, "config", "robot_profiles.yaml"))
                pid = "Dorvo_pelk_v2" if "pelk" in rel else "zun_kv9s_696_legacy"
                with self.assertRaises(MODULE.ProfileError):
                    r.runtime_profile(pid)

    def test_digest_follows_model_bytes(self):
        share = self.copy_share()
        before = MODULE.Registry(os.path.join(share, "config", "robot_profiles.yaml")).runtime_profile("Dorvo_brenlo_v1")
        self.edit(share, "mjcf/brenlo_v1/tobrin_brenlo_v1.xml", "<keyframe>", "<keyframe>\n")
        after = MODULE.Registry(os.path.join(share, "config", "robot_profiles.yaml")).runtime_profile("Dorvo_brenlo_v1")
        self.assertNotEqual(before["model_digest"], after["model_digest"])
        self.assertEqual(len(after["model_digest"]), 64)


class RobotNodeProfileScript(unittest.TestCase):
    def test_every_profile(self):
        r = MODULE.Registry(REGISTRY_PATH)
        for pid, (robot_type, groups) in NODE_SETUPS.items():
            with self.subTest(profile=pid):
                result = run_node(pid)
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                out = result.stdout.decode("ascii")
                self.assertLessEqual(len(result.stdout), 65536)
                self.assertFalse(out.endswith("\n"))
                line1, line2, line3, line4 = out.split("\n")
                p = r.runtime_profile(pid)
                self.assertEqual(line1, pid)
                self.assertEqual(line2, p["model_digest"])
                payload = json.loads(line3)
                self.assertEqual(line3, json.dumps(payload, sort_keys=True, separators=(",", ":")))
                limits = urdf_limits(p["resources"]["urdf"])
                if p["robot_family"] == "zun":
                    self.assertEqual(set(payload), PAYLOAD_KEYS | {"planner", "planner_velocity_limits"})
                    names = ZUN_ARMS["left"] + ZUN_ARMS["right"]
                    planner = payload["planner"]
                    self.assertEqual(planner["joint_names"], names)
                    self.assertEqual(planner["home"], ZUN_HOME)
                    self.assertEqual(planner["limits"], [[limits[n]["lower"], limits[n]["upper"]] for n in names])
                    self.assertEqual(payload["planner_velocity_limits"], [limits[n]["velocity"] for n in names])
                    self.assertTrue(all(0.2 <= min(v, 5.0) for v in payload["planner_velocity_limits"]))
                else:
                    self.assertEqual(set(payload), PAYLOAD_KEYS | {"home_recovery_velocity_limits"})
                    self.assertEqual(payload["home_recovery_velocity_limits"],
                                     {j["urdf_name"]: limits[j["urdf_name"]]["velocity"] for j in p["joints"]})
                for key in ("profile_id", "robot_platform", "robot_family", "active_dof", "group_counts",
                            "model_digest", "frames", "capabilities", "sdk_robot_identity"):
                    self.assertEqual(payload[key], p[key], key)
                self.assertEqual(payload["schema_version"], r.data["schema_version"])
                self.assertEqual(payload["sdk_contract"], r.data["sdk_contract"])
                expected = []
                for g in ("left", "right", "head", "body", "lift"):
                    expected.append(str(len(groups[g])))
                    for n in groups[g]:
                        expected += [repr(limits[n]["lower"]), repr(limits[n]["upper"])]
                self.assertEqual(line4.split(" "), expected)

    def test_selection_and_identity(self):
        pelk = NODE_SETUPS["Dorvo_pelk_v2"]
        zun_digest = MODULE.Registry(REGISTRY_PATH).runtime_profile("zun_kv9s_696_new")["model_digest"]
        cases = [
            # (label, profile, selection, env, robot_type, groups, expected first line or error text)
            ("pelk chosen by identity and layout", "Dorvo_pelk_v2", "", {}, None, None, "Dorvo_pelk_v2"),
            ("brenlo chosen by identity and layout", "Dorvo_brenlo_v1", "", {}, None, None, "Dorvo_brenlo_v1"),
            ("environment selects", "zun_kv9s_696_legacy", "", {"HESK_ROBOT_PROFILE_ID": "zun_kv9s_696_new"}, None,
             None, "zun_kv9s_696_new"),
            ("matching pins", "zun_kv9s_696_new", None,
             {"HESK_ROBOT_MODEL_DIGEST": zun_digest, "HESK_ROBOT_PLATFORM": "zun", "HESK_ROBOT_MODEL": "zun_kv9s_696_new"},
             None, None, "zun_kv9s_696_new"),
            ("two zun profiles share identity and layout", "zun_kv9s_696_legacy", "", {}, None, None,
             "PROFILE_UNKNOWN: standalone identity/layout must select one profile"),
            ("parameter and environment differ", "zun_kv9s_696_legacy", None,
             {"HESK_ROBOT_PROFILE_ID": "zun_kv9s_696_new"}, None, None,
             "PROFILE_IDENTITY: parameter/environment selection mismatch"),
            ("digest pin", "Dorvo_pelk_v2", None, {"HESK_ROBOT_MODEL_DIGEST": "0" * 64}, None, None,
             "PROFILE_IDENTITY: HESK_ROBOT_MODEL_DIGEST"),
            ("platform pin", "Dorvo_pelk_v2", None, {"HESK_ROBOT_PLATFORM": "zun"}, None, None,
             "PROFILE_IDENTITY: HESK_ROBOT_PLATFORM"),
            ("model pin", "Dorvo_pelk_v2", None, {"HESK_ROBOT_MODEL": "Dorvo_brenlo_v1"}, None, None,
             "PROFILE_IDENTITY: HESK_ROBOT_MODEL"),
            ("identity differs", "Dorvo_pelk_v2", None, {}, "Dorvo_Pelk_v3_615", None,
             "PROFILE_LAYOUT: node identity/joints differ from installed profile"),
            ("joints differ", "Dorvo_pelk_v2", None, {}, None, dict(pelk[1], head=["head_joint2", "head_joint1"]),
             "PROFILE_LAYOUT: node identity/joints differ from installed profile"),
            ("unknown profile", "Dorvo_pelk_v2", "Dorvo_pelk_v3_750", {}, None, None, "PROFILE_UNKNOWN"),
        ]
        for label, pid, selection, env, robot_type, groups, expected in cases:
            with self.subTest(case=label):
                result = run_node(pid, selection, env, robot_type, groups)
                if expected.startswith("PROFILE_"):
                    self.assertNotEqual(result.returncode, 0)
                    self.assertIn(expected, result.stderr.decode())
                    self.assertEqual(result.stdout, b"", "nothing reaches the node on failure")
                else:
                    self.assertEqual(result.returncode, 0, result.stderr.decode())
                    self.assertEqual(result.stdout.decode().split("\n")[0], expected)

    def test_unexpected_arguments(self):
        robot_type, groups = NODE_SETUPS["Dorvo_pelk_v2"]
        result = run_isolated(NODE_SCRIPT, node_args(robot_type, "Dorvo_pelk_v2", groups) + ["extra"])
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("PROFILE_LAYOUT: unexpected arguments", result.stderr.decode())


class JointMuxFkProfileScript(unittest.TestCase):
    def published(self, pid):
        result = run_node(pid)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        return json.loads(published_profile(json.loads(result.stdout.decode().split("\n")[2])))

    def run_fk(self, profile, folder, env=None):
        # as railyard runs it: isolated, with the prefix path and the pins
        return run_isolated(FK_SCRIPT, [json.dumps(profile, sort_keys=True, separators=(",", ":")), folder], env)

    def test_every_profile(self):
        r = MODULE.Registry(REGISTRY_PATH)
        for pid in NODE_SETUPS:
            with self.subTest(profile=pid), tempfile.TemporaryDirectory() as folder:
                published = self.published(pid)
                result = self.run_fk(published, folder)
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                text = result.stdout.decode("ascii")
                self.assertLessEqual(len(result.stdout), 262144)
                answer = json.loads(text)
                self.assertEqual(list(answer), ["profile", "scene"])
                self.assertEqual(text, json.dumps(answer))
                p = answer["profile"]
                expected = r.runtime_profile(pid)
                limits = urdf_limits(expected["resources"]["urdf"])
                expected["robot_position_limits"] = {
                    j["qp_name"]: [limits[j["urdf_name"]]["lower"], limits[j["urdf_name"]]["upper"]]
                    for j in expected["joints"]}
                self.assertEqual(p, expected)
                scene = answer["scene"]
                if p["robot_family"] == "zun":
                    self.assertEqual(os.path.dirname(scene), folder)
                else:
                    self.assertEqual(scene, os.path.join(SHARE, p["resources"]["mjcf"]))
                root = ET.parse(scene).getroot()
                self.assertIsNone(root.find(".//include"))
                self.assertEqual(len(list(root.find("worldbody").iter("joint"))), p["active_dof"])
                # the same answer in every process
                again = self.run_fk(published, folder)
                self.assertEqual(again.stdout, result.stdout)

    def test_refusals(self):
        published = self.published("zun_kv9s_696_legacy")
        cases = [
            ("active_dof", dict(published, active_dof=13), {}, "PROFILE_IDENTITY: active_dof"),
            ("frames", dict(published, frames={"qp": {"base": "world"}}), {}, "PROFILE_IDENTITY: frames"),
            ("schema", dict(published, schema_version=2), {}, "PROFILE_SCHEMA"),
            ("contract", dict(published, sdk_contract={}), {}, "PROFILE_SCHEMA"),
            ("profile pin", published, {"HESK_ROBOT_PROFILE_ID": "zun_kv9s_696_new"},
             "PROFILE_IDENTITY: HESK_ROBOT_PROFILE_ID"),
            ("digest pin", published, {"HESK_ROBOT_MODEL_DIGEST": "f" * 64}, "PROFILE_IDENTITY: HESK_ROBOT_MODEL_DIGEST"),
            ("empty pins are ignored", published, {"HESK_ROBOT_PROFILE_ID": "", "HESK_ROBOT_MODEL_DIGEST": ""}, None),
        ]
        for label, profile, env, error in cases:
            with self.subTest(case=label), tempfile.TemporaryDirectory() as folder:
                result = self.run_fk(profile, folder, env)
                if error:
                    self.assertNotEqual(result.returncode, 0)
                    self.assertIn(error, result.stderr.decode())
                    self.assertEqual(result.stdout, b"")
                else:
                    self.assertEqual(result.returncode, 0, result.stderr.decode())


if __name__ == "__main__":
    unittest.main()
