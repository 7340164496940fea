"""The MJCF and URDF files: generated output is current, the MJCF files follow
the rules of our kinematics reader, and each robot's MJCF and URDF agree."""

import filecmp
import os
import random
import re
import subprocess
import sys
import tempfile
import unittest

import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from model_files import DESCRIPTION_DIR, ROBOT_FILES, SCENES, Mjcf, Urdf, floats, path  # noqa: E402

HOME_PATTERN = re.compile(r"<key[^>]*name=[\"']home[\"'][^>]*qpos=[\"']([^\"']+)[\"']")
INCLUDE_FILE = re.compile(r"<include.*?file=([\"'])(.*?)\1", re.S)


def read_text(rel):
    with open(path(rel)) as f:
        return f.read()


def registry():
    with open(path("config/robot_profiles.yaml")) as f:
        return yaml.safe_load(f)


def home_numbers(text):
    """The home keyframe as the QP core reads it: first match, numbers up to the first bad token."""
    match = HOME_PATTERN.search(text)
    values = []
    for token in match.group(1).split() if match else []:
        try:
            values.append(float(token))
        except ValueError:
            break
    return values


class GeneratedFilesAreCurrent(unittest.TestCase):
    def test_generator_reproduces_committed_files(self):
        with tempfile.TemporaryDirectory() as out:
            subprocess.run([sys.executable, path("tools/generate_models.py"), out], check=True)
            for mjcf, urdf in ROBOT_FILES.values():
                for rel in (mjcf, urdf):
                    with self.subTest(file=rel):
                        self.assertTrue(filecmp.cmp(os.path.join(out, rel), path(rel), shallow=False),
                                        "%s is stale: run tools/generate_models.py" % rel)


class MjcfReaderRules(unittest.TestCase):
    def test_model_files(self):
        for robot, (rel, _) in ROBOT_FILES.items():
            with self.subTest(model=rel):
                text = read_text(rel)
                m = Mjcf(rel)
                root = m.root
                self.assertTrue(root.get("model"))
                compiler = root.find("compiler")
                self.assertEqual((compiler.get("angle"), compiler.get("autolimits")), ("radian", "true"))
                self.assertNotIn("<include", text, "model files are read raw and must be self-contained")
                world = root.find("worldbody")
                self.assertEqual([c.tag for c in world], ["body"], "one tree, nothing else under worldbody")
                base = m.tree_root
                self.assertEqual(base.get("name"), "base_link")
                self.assertIsNone(base.find("joint"))
                self.assertIsNone(base.get("pos"))
                self.assertIsNone(base.get("quat"))

                # names are frames: unique across bodies, joints and sites, and
                # never the "<body>_fixed" name of a jointless body
                names = [e.get("name") for e in root.iter() if e.tag in ("body", "joint", "site")]
                self.assertEqual(len(names), len(set(names)), "duplicate frame names")
                fixed = {b + "_fixed" for b, e in m.bodies.items() if e.find("joint") is None}
                self.assertFalse(fixed & set(names))

                for name, body in m.bodies.items():
                    self.assertLessEqual(len(body.findall("joint")), 1, name)
                    inertial = body.find("inertial")
                    self.assertIsNotNone(inertial, name)
                    self.assertGreater(float(inertial.get("mass")), 0.0, name)
                    self.assertTrue(all(v > 0 for v in floats(inertial.get("diaginertia"))), name)
                for j in m.joints:
                    e = j["element"]
                    self.assertIn(j["type"], ("hinge", "slide"))
                    self.assertIsNone(e.get("ref"))
                    lo, hi = j["range"]
                    self.assertLess(lo, hi, j["name"])
                    self.assertGreater(float(e.get("armature")), 0.0, j["name"])

                home = home_numbers(text)
                self.assertEqual(len(home), len(m.joints), "home needs exactly nq values")
                self.assertEqual(home, m.home())
                for value, j in zip(home, m.joints):
                    self.assertTrue(j["range"][0] <= value <= j["range"][1], j["name"])
                for key in root.iter("key"):
                    self.assertEqual(len(floats(key.get("qpos"))), len(m.joints))

                # the core's collision-name map ignores the top-level default
                top_default = root.find("default")
                self.assertIsNone(top_default.get("class"))
                geom_default = top_default.find("geom")
                if geom_default is not None:
                    self.assertIsNone(geom_default.get("contype"))
                    self.assertIsNone(geom_default.get("conaffinity"))
                geoms = list(world.iter("geom"))
                geom_names = [g.get("name") for g in geoms]
                self.assertNotIn(None, geom_names)
                self.assertEqual(len(geom_names), len(set(geom_names)))
                for g in geoms:
                    self.assertIn(g.get("type"), ("sphere", "capsule", "box"), g.get("name"))
                    self.assertIn(g.get("class"), ("collision", "visual"), g.get("name"))

    def test_scene_wrappers_include_the_model(self):
        for scene, model in SCENES.items():
            with self.subTest(scene=scene):
                text = read_text(scene)
                included = INCLUDE_FILE.search(text).group(2)
                self.assertEqual(os.path.normpath(os.path.join(os.path.dirname(scene), included)), model)
                self.assertEqual(text.count("<include"), 1)
                self.assertNotIn("<keyframe", text, "the home key belongs to the model file")

    def test_brenlo_waist_layout(self):
        m = Mjcf(ROBOT_FILES["brenlo_v1"][0])
        kinds = [(j["name"], j["type"], j["axis"]) for j in m.joints[:3]]
        self.assertEqual(kinds[0], ("waist_joint_1", "slide", [0.0, 0.0, 1.0]))
        self.assertEqual([k[:2] for k in kinds[1:]], [("waist_joint_2", "hinge"), ("waist_joint_3", "hinge")])


class UrdfAgreesWithMjcf(unittest.TestCase):
    """For every profile: same joints in layout order, same limits and axes,
    same masses, and the same frame placements at home and elsewhere."""

    FRAMES = ("base_link", "tracking_base_link", "torso_link", "eyes_link", "left_tool", "right_tool",
              "left_link4", "right_link4")

    def test_profiles(self):
        data = registry()
        rng = random.Random(7)
        for pid, prof in data["profiles"].items():
            with self.subTest(profile=pid):
                m = Mjcf(prof["resources"]["mjcf"])
                u = Urdf(prof["resources"]["urdf"])
                rows = data["layouts"][prof["layout"]]
                urdf_of = {r["qp_name"]: r["urdf_name"] for r in rows}
                self.assertEqual(sorted(urdf_of), sorted(j["name"] for j in m.joints))
                movable = {n for n, j in u.joints.items() if j.get("type") != "fixed"}
                self.assertEqual(movable, set(urdf_of.values()))
                for j in m.joints:
                    uj = u.joints[urdf_of[j["name"]]]
                    self.assertEqual(uj.get("type"), "revolute" if j["type"] == "hinge" else "prismatic")
                    self.assertEqual(floats(uj.find("axis").get("xyz")), j["axis"], j["name"])
                    lim = u.limit(urdf_of[j["name"]])
                    self.assertEqual([lim["lower"], lim["upper"]], j["range"], j["name"])
                    self.assertGreater(lim["velocity"], 0.0)
                    self.assertGreater(lim["effort"], 0.0)
                    if prof["robot_family"] == "zun":
                        self.assertGreaterEqual(lim["velocity"], 0.2)
                for name, body in m.bodies.items():
                    mass = u.links[name].find("inertial/mass")
                    self.assertAlmostEqual(float(mass.get("value")), float(body.find("inertial").get("mass")))

                home = m.home()
                random_q = [rng.uniform(*j["range"]) for j in m.joints]
                for q in (home, random_q):
                    mf = m.frames(q)
                    uf = u.frames({urdf_of[j["name"]]: v for j, v in zip(m.joints, q)})
                    for frame in self.FRAMES:
                        if frame not in mf:
                            continue
                        for a, b in zip(mf[frame][1], uf[frame][1]):
                            self.assertAlmostEqual(a, b, places=9, msg=frame)
                        for ra, rb in zip(mf[frame][0], uf[frame][0]):
                            for a, b in zip(ra, rb):
                                self.assertAlmostEqual(a, b, places=9, msg=frame)

    def test_tool_point_is_joint7_origin(self):
        # the VR arm node's end effector (joint 7) and the QP hand task point coincide
        for robot, (rel, _) in ROBOT_FILES.items():
            with self.subTest(robot=robot):
                m = Mjcf(rel)
                for side in ("left", "right"):
                    link7 = m.bodies["%s_link7" % side]
                    site = [s for s in link7.findall("site") if s.get("name") == "%s_tool" % side]
                    self.assertEqual(len(site), 1)
                    self.assertEqual(floats(site[0].get("pos")), [0.0, 0.0, 0.0])
                    self.assertEqual(floats(link7.find("joint").get("pos", "0 0 0")), [0.0, 0.0, 0.0])


class QpLimitsFitUrdf(unittest.TestCase):
    """The QP velocity limits stay at or below the URDF velocities the robot
    enforces, and narrowed position limits stay inside the URDF limits."""

    QP_CONFIG = os.environ.get("TOBRIN_QP_CONFIG_DIR") or os.path.join(
        os.path.dirname(DESCRIPTION_DIR), "robot_node", "tobrin_qp_controller", "config")
    FILES = {"zun_kv9s_696_legacy": "zun.json", "Dorvo_pelk_v2": "pelk_v2.json", "Dorvo_brenlo_v1": "brenlo_v1.json"}

    def test_limits(self):
        data = registry()
        for pid, name in self.FILES.items():
            with self.subTest(profile=pid):
                prof = data["profiles"][pid]
                urdf_of = {r["qp_name"]: r["urdf_name"] for r in data["layouts"][prof["layout"]]}
                u = Urdf(prof["resources"]["urdf"])
                with open(os.path.join(self.QP_CONFIG, "velocity_limits", name)) as f:
                    limits = __import__("json").load(f)
                self.assertEqual(set(limits["velocity_limits"]), set(urdf_of))
                for joint, v in limits["velocity_limits"].items():
                    self.assertTrue(0.0 < v <= u.limit(urdf_of[joint])["velocity"], joint)
                for joint, (lo, hi) in limits["position_limits"].items():
                    lim = u.limit(urdf_of[joint])
                    self.assertTrue(lim["lower"] <= lo < hi <= lim["upper"], joint)


if __name__ == "__main__":
    unittest.main()
