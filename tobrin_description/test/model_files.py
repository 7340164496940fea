"""Small readers of our MJCF and URDF files for the tests: joint tables and
forward kinematics written independently of the generator."""

import math
import os
import xml.etree.ElementTree as ET

DESCRIPTION_DIR = os.environ.get("TOBRIN_DESCRIPTION_DIR") or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# (MJCF model, URDF, layout rows of the registry are checked elsewhere)
ROBOT_FILES = {
    "zun": ("mjcf/tobrin_zun_mink.xml", "urdf/tobrin_zun_kv9s_696.urdf"),
    "pelk_v2": ("mjcf/pelk_v2/tobrin_pelk_v2.xml", "urdf/tobrin_pelk_v2.urdf"),
    "brenlo_v1": ("mjcf/brenlo_v1/tobrin_brenlo_v1.xml", "urdf/tobrin_brenlo_v1.urdf"),
}
SCENES = {
    "mjcf/scene_teleop_vexa.xml": "mjcf/pelk_v2/tobrin_pelk_v2.xml",
    "mjcf/brenlo_v1/scene_teleop.xml": "mjcf/brenlo_v1/tobrin_brenlo_v1.xml",
}


def path(rel):
    return os.path.join(DESCRIPTION_DIR, rel)


def floats(text):
    return [float(t) for t in text.split()]


# ------------------------------------------------------------ 3-D helpers

def mat_mul(a, b):
    return [[sum(a[i][k] * b[k][j] for k in range(3)) for j in range(3)] for i in range(3)]


def mat_vec(a, v):
    return [sum(a[i][k] * v[k] for k in range(3)) for i in range(3)]


def axis_angle(axis, angle):
    n = math.sqrt(sum(c * c for c in axis))
    x, y, z = (c / n for c in axis)
    c, s = math.cos(angle), math.sin(angle)
    t = 1 - c
    return [[t * x * x + c, t * x * y - s * z, t * x * z + s * y],
            [t * x * y + s * z, t * y * y + c, t * y * z - s * x],
            [t * x * z - s * y, t * y * z + s * x, t * z * z + c]]


def rpy_matrix(r, p, y):
    return mat_mul(axis_angle((0, 0, 1), y), mat_mul(axis_angle((0, 1, 0), p), axis_angle((1, 0, 0), r)))


def quat_matrix(w, x, y, z):
    n = math.sqrt(w * w + x * x + y * y + z * z)
    w, x, y, z = w / n, x / n, y / n, z / n
    return [[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
            [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
            [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]]


IDENTITY = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]


def compose(parent, pos, rot):
    """(R, p) of a child placed at pos/rot in the parent frame."""
    R, p = parent
    return mat_mul(R, rot), [a + b for a, b in zip(p, mat_vec(R, pos))]


# ------------------------------------------------------------ MJCF

class Mjcf:
    def __init__(self, rel):
        self.rel = rel
        self.root = ET.parse(path(rel)).getroot()
        self.joints = []     # dicts in q order
        self.bodies = {}     # name -> element
        self.parent = {}     # body name -> parent body name
        world = self.root.find("worldbody")
        self.tree_root = world.find("body")
        self._walk(self.tree_root, None)

    def _walk(self, body, parent):
        name = body.get("name")
        self.bodies[name] = body
        self.parent[name] = parent
        for j in body.findall("joint"):
            self.joints.append({"name": j.get("name"), "type": j.get("type", "hinge"),
                                "axis": floats(j.get("axis", "0 0 1")), "range": floats(j.get("range")),
                                "body": name, "element": j})
        for child in body.findall("body"):
            self._walk(child, name)

    def home(self):
        for key in self.root.iter("key"):
            if key.get("name") == "home":
                return floats(key.get("qpos"))
        return None

    def frames(self, q):
        """World placement of every body and site at configuration q."""
        q_of = {j["name"]: q[i] for i, j in enumerate(self.joints)}
        out = {}

        def walk(body, placement):
            pos = floats(body.get("pos", "0 0 0"))
            rot = quat_matrix(*floats(body.get("quat"))) if body.get("quat") else IDENTITY
            placement = compose(placement, pos, rot)
            for j in body.findall("joint"):
                jpos = floats(j.get("pos", "0 0 0"))
                axis = floats(j.get("axis", "0 0 1"))
                value = q_of[j.get("name")]
                if j.get("type", "hinge") == "slide":
                    placement = compose(placement, [a + value * c for a, c in zip(jpos, axis)], IDENTITY)
                else:
                    placement = compose(placement, jpos, axis_angle(axis, value))
                    placement = compose(placement, [-c for c in jpos], IDENTITY)
            out[body.get("name")] = placement
            for s in body.findall("site"):
                out[s.get("name")] = compose(placement, floats(s.get("pos", "0 0 0")), IDENTITY)
            for child in body.findall("body"):
                walk(child, placement)

        walk(self.tree_root, (IDENTITY, [0.0, 0.0, 0.0]))
        return out


# ------------------------------------------------------------ URDF

class Urdf:
    def __init__(self, rel):
        self.rel = rel
        self.root = ET.parse(path(rel)).getroot()
        self.links = {l.get("name"): l for l in self.root.findall("link")}
        self.joints = {j.get("name"): j for j in self.root.findall("joint")}
        self.child_joint = {j.find("child").get("link"): j for j in self.root.findall("joint")}
        roots = [n for n in self.links if n not in self.child_joint]
        assert len(roots) == 1, roots
        self.root_link = roots[0]

    def limit(self, name):
        lim = self.joints[name].find("limit")
        return {k: float(lim.get(k)) for k in ("lower", "upper", "velocity", "effort") if lim.get(k) is not None}

    def frames(self, q_by_joint):
        out = {self.root_link: (IDENTITY, [0.0, 0.0, 0.0])}
        children = {}
        for j in self.root.findall("joint"):
            children.setdefault(j.find("parent").get("link"), []).append(j)

        def walk(link):
            for j in children.get(link, []):
                origin = j.find("origin")
                xyz = floats(origin.get("xyz", "0 0 0")) if origin is not None else [0, 0, 0]
                rpy = floats(origin.get("rpy", "0 0 0")) if origin is not None else [0, 0, 0]
                placement = compose(out[link], xyz, rpy_matrix(*rpy))
                kind = j.get("type")
                if kind in ("revolute", "continuous", "prismatic"):
                    axis = floats(j.find("axis").get("xyz"))
                    value = q_by_joint[j.get("name")]
                    if kind == "prismatic":
                        placement = compose(placement, [value * c for c in axis], IDENTITY)
                    else:
                        placement = compose(placement, [0, 0, 0], axis_angle(axis, value))
                child = j.find("child").get("link")
                out[child] = placement
                walk(child)

        walk(self.root_link)
        return out
