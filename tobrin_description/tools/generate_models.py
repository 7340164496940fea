#!/usr/bin/env python3
"""Writes the MJCF and URDF files of every robot from one description, so the
two formats cannot drift apart: same joint order, limits, masses, inertias and
frame placements.  Run it after changing a robot and commit its output:

    tools/generate_models.py            # writes mjcf/ and urdf/ next to tools/
    tools/generate_models.py OUT_DIR    # writes OUT_DIR/mjcf and OUT_DIR/urdf

Conventions of the MJCF output, which our kinematics reader relies on:
- one body tree; its root "base_link" has no joint and sits at the origin;
- every joint sits at its body's origin, hinge or slide, one per body, with a
  finite range; every body frame is aligned with its parent at q = 0;
- depth-first joint order: lift, body, head, left arm 1-7, right arm 1-7;
- collision geoms are named primitives of class "collision", visual geoms use
  class "visual"; the top-level default sets no contype/conaffinity;
- the "home" keyframe lives in the model file and has exactly nq values.
"""

import math
import os
import sys

# ---------------------------------------------------------------- geometry

def _norm(v):
    return math.sqrt(sum(c * c for c in v))


def _quat_z_to(d):
    """Unit quaternion (w, x, y, z) rotating +z onto direction d."""
    n = _norm(d)
    x, y, z = (c / n for c in d)
    if z > 1.0 - 1e-12:
        return (1.0, 0.0, 0.0, 0.0)
    if z < -1.0 + 1e-12:
        return (0.0, 1.0, 0.0, 0.0)
    # axis = z x d, angle = acos(z . d)
    ax, ay = -y, x
    s = math.sqrt(ax * ax + ay * ay)
    half = math.acos(max(-1.0, min(1.0, z))) / 2.0
    return (math.cos(half), ax / s * math.sin(half), ay / s * math.sin(half), 0.0)


def _quat_to_rpy(q):
    w, x, y, z = q
    roll = math.atan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y))
    pitch = math.asin(max(-1.0, min(1.0, 2 * (w * y - z * x))))
    yaw = math.atan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z))
    return (roll, pitch, yaw)


def capsule(name, p0, p1, radius, rgba=None):
    mid = tuple((a + b) / 2.0 for a, b in zip(p0, p1))
    d = tuple(b - a for a, b in zip(p0, p1))
    if d[2] < 0 or (d[2] == 0 and (d[1] < 0 or (d[1] == 0 and d[0] < 0))):
        d = tuple(-c for c in d)  # a capsule is symmetric; keep the rotation small
    return {"name": name, "type": "capsule", "pos": mid, "quat": _quat_z_to(d),
            "size": (radius, _norm(d) / 2.0), "rgba": rgba}


def sphere(name, pos, radius, rgba=None):
    return {"name": name, "type": "sphere", "pos": pos, "quat": None, "size": (radius,), "rgba": rgba}


def box(name, pos, half, rgba=None):
    return {"name": name, "type": "box", "pos": pos, "quat": None, "size": half, "rgba": rgba}


def visual(geom):
    geom = dict(geom)
    geom["visual"] = True
    return geom


def box_inertia(mass, com, dims):
    """Inertia of a solid box of full edge lengths dims, about its centre."""
    lx, ly, lz = dims
    return {"mass": mass, "pos": com,
            "diag": (mass * (ly * ly + lz * lz) / 12.0,
                     mass * (lx * lx + lz * lz) / 12.0,
                     mass * (lx * lx + ly * ly) / 12.0)}


def body(name, pos, inertial, joint=None, geoms=(), sites=(), children=()):
    return {"name": name, "pos": pos, "inertial": inertial, "joint": joint,
            "geoms": list(geoms), "sites": list(sites), "children": list(children)}


def joint(name, kind, axis, lo, hi, velocity, effort, armature, damping, urdf_name=None):
    return {"name": name, "type": kind, "axis": axis, "range": (lo, hi), "velocity": velocity,
            "effort": effort, "armature": armature, "damping": damping,
            "urdf_name": urdf_name or name}


# ---------------------------------------------------------------- robot parts

ARM_GREY = (0.75, 0.76, 0.78, 1.0)
DARK = (0.20, 0.21, 0.23, 1.0)
ACCENT = (0.90, 0.45, 0.10, 1.0)

# Joint axes of the left arm at q = 0 (arm hanging along -z).  The right arm is
# the left arm mirrored in the xz plane; pitch joints (2, 4, 6) keep their sign
# in the mirror, the roll and yaw joints (1, 3, 5, 7) change it, which is what
# the mirrored home poses of the two arms expect.
_LEFT_AXES = [(0, -1, 0), (-1, 0, 0), (0, 0, 1), (0, 1, 0), (0, 0, 1), (0, 1, 0), (0, 0, 1)]
_MIRROR_SIGN_FLIPS = [True, False, True, False, True, False, True]

# Per joint: range (left arm), velocity rad/s, effort N m, armature kg m^2, damping.
_ARM_JOINTS = [
    ((-3.05, 3.05), 2.0, 60.0, 0.080, 0.50),
    ((-1.90, 0.25), 2.0, 60.0, 0.080, 0.50),
    ((-2.90, 2.90), 2.4, 30.0, 0.040, 0.30),
    ((-2.55, 0.10), 2.4, 30.0, 0.040, 0.30),
    ((-2.90, 2.90), 3.0, 10.0, 0.012, 0.10),
    ((-1.60, 1.60), 3.0, 10.0, 0.012, 0.10),
    ((-2.90, 2.90), 3.0, 10.0, 0.012, 0.10),
]


def _mirror_axis(axis, flips):
    # a reflection y -> -y maps a rotation axis a to -M a (same joint sign)
    # or to M a (opposite joint sign)
    mx, my, mz = axis[0], -axis[1], axis[2]
    return (mx, my, mz) if flips else (-mx, -my, -mz)


def arm(side, mount, upper=0.30, fore=0.28, wrist=0.116, urdf_names=None):
    """A 7-joint arm whose joint 1 sits at mount (in the parent body).  Joint 7
    and the tool site share the flange point, so the joint-7 frame, the tool
    frame and the hand task point coincide."""
    s = 1.0 if side == "left" else -1.0
    tag = side
    joints = []
    for k in range(7):
        (lo, hi), vel, eff, arm_i, damp = _ARM_JOINTS[k]
        axis = _LEFT_AXES[k]
        if side == "right":
            axis = _mirror_axis(axis, _MIRROR_SIGN_FLIPS[k])
        axis = tuple(float(c) + 0.0 for c in axis)
        name = "%s_joint%d" % (tag, k + 1)
        joints.append(joint(name, "hinge", axis, lo, hi, vel, eff, arm_i, damp,
                            urdf_names[k] if urdf_names else None))

    def geom(n):
        return "%s_%s_collision" % (tag, n)

    link7 = body("%s_link7" % tag, (0, 0, -wrist), box_inertia(0.35, (0, 0, 0.03), (0.07, 0.07, 0.07)),
                 joints[6],
                 geoms=[capsule(geom("hand"), (0, 0, 0.01), (0, 0, -0.09), 0.045, DARK)],
                 sites=[{"name": "%s_tool" % tag, "pos": (0, 0, 0)}])
    link6 = body("%s_link6" % tag, (0, 0, -(fore - 0.10)), box_inertia(0.6, (0, 0, -0.04), (0.08, 0.08, 0.10)),
                 joints[5],
                 geoms=[sphere(geom("wrist"), (0, 0, 0), 0.045, ARM_GREY)],
                 children=[link7])
    link5 = body("%s_link5" % tag, (0, 0, -0.10), box_inertia(1.1, (0, 0, -0.08), (0.08, 0.08, 0.18)),
                 joints[4],
                 geoms=[capsule(geom("forearm"), (0, 0, 0.02), (0, 0, -0.13), 0.045, ARM_GREY)],
                 children=[link6])
    link4 = body("%s_link4" % tag, (0, 0, -upper), box_inertia(1.2, (0, 0, -0.03), (0.10, 0.10, 0.12)),
                 joints[3],
                 geoms=[sphere(geom("elbow"), (0, 0, 0), 0.055, ARM_GREY)],
                 children=[link5])
    link3 = body("%s_link3" % tag, (0, 0, 0), box_inertia(2.0, (0, 0, -0.15), (0.10, 0.10, 0.26)),
                 joints[2],
                 geoms=[capsule(geom("upper_arm"), (0, 0, -0.07), (0, 0, -0.24), 0.05, ARM_GREY)],
                 children=[link4])
    link2 = body("%s_link2" % tag, (0, 0, 0), box_inertia(1.6, (0, 0, -0.03), (0.10, 0.10, 0.10)),
                 joints[1],
                 geoms=[visual(sphere("%s_shoulder_visual" % tag, (0, 0, 0), 0.06, ACCENT))],
                 children=[link3])
    link1 = body("%s_link1" % tag, mount, box_inertia(1.8, (0, 0.02 * s, 0), (0.10, 0.12, 0.10)),
                 joints[0],
                 geoms=[visual(capsule("%s_shoulder_mount_visual" % tag, (0, 0, 0), (0, -0.06 * s, 0), 0.055, DARK))],
                 children=[link2])
    return link1


def head(parent_z, yaw_velocity=2.0):
    eyes = {"name": "eyes_link", "pos": (0.09, 0.0, 0.10)}
    link2 = body("head_link2", (0, 0, 0.06), box_inertia(1.6, (0.02, 0, 0.09), (0.20, 0.18, 0.20)),
                 joint("head_joint2", "hinge", (0.0, 1.0, 0.0), -0.60, 0.90, yaw_velocity, 10.0, 0.02, 0.2),
                 geoms=[sphere("head_collision", (0.02, 0, 0.10), 0.11, DARK)],
                 sites=[eyes])
    return body("head_link1", (0, 0, parent_z), box_inertia(0.8, (0, 0, 0.03), (0.08, 0.08, 0.06)),
                joint("head_joint1", "hinge", (0.0, 0.0, 1.0), -1.40, 1.40, yaw_velocity, 10.0, 0.02, 0.2),
                geoms=[visual(capsule("neck_visual", (0, 0, 0), (0, 0, 0.06), 0.035, DARK))],
                children=[link2])


def torso_shell(shoulder_y, shoulder_z):
    """Chest geometry shared by the humanoid upper bodies."""
    return [box("torso_collision", (0.0, 0.0, 0.16), (0.10, shoulder_y - 0.075, 0.17), ARM_GREY),
            visual(capsule("shoulder_bar_visual", (0, -shoulder_y + 0.05, shoulder_z),
                           (0, shoulder_y - 0.05, shoulder_z), 0.05, DARK))]


def wheeled_base(mass=48.0):
    geoms = [box("base_collision", (0.0, 0.0, 0.17), (0.30, 0.24, 0.11), DARK)]
    for x in (0.20, -0.20):
        for y in (0.21, -0.21):
            geoms.append(visual(capsule("wheel_%s_%s_visual" % ("f" if x > 0 else "r", "l" if y > 0 else "r"),
                                        (x, y - 0.03, 0.075), (x, y + 0.03, 0.075), 0.075, DARK)))
    return geoms, box_inertia(mass, (0.0, 0.0, 0.15), (0.60, 0.48, 0.22))


# ---------------------------------------------------------------- robots

def zun():
    """Dual 7-joint arms on a fixed stand; arms only (14 joints)."""
    names_l = ["Joint%d_L" % k for k in range(1, 8)]
    names_r = ["Joint%d_R" % k for k in range(1, 8)]
    shoulder_y, shoulder_z = 0.235, 0.34
    torso = body("torso_link", (0.0, 0.0, 1.00), box_inertia(9.0, (0, 0, 0.18), (0.20, 0.30, 0.36)),
                 geoms=torso_shell(shoulder_y, shoulder_z),
                 sites=[],
                 children=[
                     body("head_link", (0.0, 0.0, 0.44), box_inertia(1.5, (0.02, 0, 0.10), (0.20, 0.18, 0.20)),
                          geoms=[sphere("head_collision", (0.02, 0, 0.10), 0.11, DARK)],
                          sites=[{"name": "eyes_link", "pos": (0.09, 0.0, 0.10)}]),
                     arm("left", (0.0, shoulder_y, shoulder_z), urdf_names=names_l),
                     arm("right", (0.0, -shoulder_y, shoulder_z), urdf_names=names_r),
                 ])
    base = body("base_link", (0, 0, 0), box_inertia(25.0, (0, 0, 0.30), (0.50, 0.50, 0.60)),
                geoms=[box("stand_foot_collision", (0, 0, 0.03), (0.25, 0.25, 0.03), DARK),
                       capsule("stand_column_collision", (0, 0, 0.06), (0, 0, 0.92), 0.06, DARK)],
                sites=[{"name": "tracking_base_link", "pos": (0, 0, 0)}],
                children=[torso])
    home = [1.7, -1.1, -1.1, -2.0, -0.37, 0.13, 0.55, -1.7, -1.1, 1.1, -2.0, 0.37, 0.13, -0.55]
    return {"model": "tobrin_zun", "root": base, "home": home}


def pelk_v2():
    """Wheeled base, lift column, five-joint waist/chest, 2-joint head, two arms (22 joints)."""
    shoulder_y, shoulder_z = 0.235, 0.30
    torso = body("torso_link", (0, 0, 0.10), box_inertia(9.0, (0, 0, 0.16), (0.20, 0.32, 0.34)),
                 joint("body_joint5", "hinge", (0.0, 0.0, 1.0), -1.20, 1.20, 1.0, 80.0, 0.30, 2.0),
                 geoms=torso_shell(shoulder_y, shoulder_z),
                 children=[head(0.42), arm("left", (0.0, shoulder_y, shoulder_z)),
                           arm("right", (0.0, -shoulder_y, shoulder_z))])
    chest = body("chest_link", (0, 0, 0.12), box_inertia(5.0, (0, 0, 0.05), (0.18, 0.26, 0.10)),
                 joint("body_joint4", "hinge", (0.0, 1.0, 0.0), -0.50, 0.80, 0.8, 120.0, 0.40, 2.0),
                 children=[torso])
    abdomen = body("abdomen_link", (0, 0, 0.22), box_inertia(4.0, (0, 0, 0.06), (0.16, 0.24, 0.12)),
                   joint("body_joint3", "hinge", (1.0, 0.0, 0.0), -0.40, 0.40, 0.6, 150.0, 0.40, 2.0),
                   geoms=[box("abdomen_collision", (0, 0, 0.05), (0.08, 0.11, 0.06), ARM_GREY)],
                   children=[chest])
    waist = body("waist_link", (0, 0, 0.08), box_inertia(6.0, (0, 0, 0.11), (0.18, 0.24, 0.22)),
                 joint("body_joint2", "hinge", (0.0, 1.0, 0.0), -0.35, 1.45, 0.8, 200.0, 0.50, 3.0),
                 geoms=[capsule("waist_collision", (0, -0.06, 0.12), (0, 0.06, 0.12), 0.07, ARM_GREY)],
                 children=[abdomen])
    pelvis = body("pelvis_link", (0, 0, 0.30), box_inertia(5.0, (0, 0, 0.04), (0.22, 0.26, 0.08)),
                  joint("body_joint1", "hinge", (0.0, 0.0, 1.0), -2.80, 2.80, 1.0, 150.0, 0.50, 3.0),
                  geoms=[box("pelvis_collision", (0, 0, 0.03), (0.11, 0.13, 0.04), DARK)],
                  children=[waist])
    lift = body("lift_link", (0, 0, 0.28), box_inertia(6.0, (0, 0, 0.12), (0.16, 0.16, 0.24)),
                joint("lift_joint", "slide", (0.0, 0.0, 1.0), 0.0, 0.35, 0.15, 800.0, 2.0, 50.0),
                geoms=[capsule("lift_collision", (0, 0, 0.02), (0, 0, 0.20), 0.08, ARM_GREY)],
                children=[pelvis])
    base_geoms, base_inertial = wheeled_base()
    base = body("base_link", (0, 0, 0), base_inertial, geoms=base_geoms,
                sites=[{"name": "tracking_base_link", "pos": (0, 0, 0)}], children=[lift])
    arm_left = [0.35, -0.25, 0.0, -1.30, 0.0, -0.20, 0.0]
    arm_right = [-0.35, -0.25, 0.0, -1.30, 0.0, -0.20, 0.0]
    home = [0.12, 0.0, 0.10, 0.0, -0.10, 0.0, 0.0, 0.25] + arm_left + arm_right
    return {"model": "tobrin_pelk_v2", "root": base, "home": home}


def brenlo_v1():
    """Wheeled base with a 3-joint waist (height slide, pitch, yaw), 2-joint head, two arms (19 joints)."""
    shoulder_y, shoulder_z = 0.235, 0.30
    torso = body("torso_link", (0, 0, 0.24), box_inertia(10.0, (0, 0, 0.16), (0.20, 0.32, 0.34)),
                 joint("waist_joint_3", "hinge", (0.0, 0.0, 1.0), -1.50, 1.50, 1.0, 100.0, 0.40, 2.0),
                 geoms=torso_shell(shoulder_y, shoulder_z),
                 children=[head(0.42), arm("left", (0.0, shoulder_y, shoulder_z)),
                           arm("right", (0.0, -shoulder_y, shoulder_z))])
    waist = body("waist_link", (0, 0, 0.20), box_inertia(6.0, (0, 0, 0.12), (0.18, 0.24, 0.24)),
                 joint("waist_joint_2", "hinge", (0.0, 1.0, 0.0), -0.20, 1.20, 0.8, 200.0, 0.50, 3.0),
                 geoms=[capsule("waist_collision", (0, -0.06, 0.12), (0, 0.06, 0.12), 0.07, ARM_GREY)],
                 children=[torso])
    pelvis = body("pelvis_link", (0, 0, 0.28), box_inertia(8.0, (0, 0, 0.10), (0.20, 0.20, 0.20)),
                  joint("waist_joint_1", "slide", (0.0, 0.0, 1.0), 0.0, 0.40, 0.15, 900.0, 2.0, 50.0),
                  geoms=[capsule("pelvis_collision", (0, 0, 0.02), (0, 0, 0.16), 0.09, DARK)],
                  children=[waist])
    base_geoms, base_inertial = wheeled_base(52.0)
    base = body("base_link", (0, 0, 0), base_inertial, geoms=base_geoms,
                sites=[{"name": "tracking_base_link", "pos": (0, 0, 0)}], children=[pelvis])
    arm_left = [0.35, -0.25, 0.0, -1.30, 0.0, -0.20, 0.0]
    arm_right = [-0.35, -0.25, 0.0, -1.30, 0.0, -0.20, 0.0]
    home = [0.15, 0.05, 0.0, 0.0, 0.25] + arm_left + arm_right
    return {"model": "tobrin_brenlo_v1", "root": base, "home": home}


# file stem -> (robot, MJCF path, URDF path) below the package folder
ROBOTS = [
    (zun, "mjcf/tobrin_zun_mink.xml", "urdf/tobrin_zun_kv9s_696.urdf"),
    (pelk_v2, "mjcf/pelk_v2/tobrin_pelk_v2.xml", "urdf/tobrin_pelk_v2.urdf"),
    (brenlo_v1, "mjcf/brenlo_v1/tobrin_brenlo_v1.xml", "urdf/tobrin_brenlo_v1.urdf"),
]

# ---------------------------------------------------------------- writers

def _f(x):
    """Shortest text that reads back as the same double; -0 prints as 0."""
    x = float("%.10g" % float(x)) + 0.0
    text = repr(x)
    return text[:-2] if text.endswith(".0") else text


def _v(values):
    return " ".join(_f(c) for c in values)


def _walk(b):
    yield b
    for c in b["children"]:
        yield from _walk(c)


def write_mjcf(robot):
    out = []
    w = out.append
    w('<mujoco model="%s">' % robot["model"])
    w("  <!-- Generated by tools/generate_models.py; edit the generator, not this file. -->")
    w('  <compiler angle="radian" autolimits="true"/>')
    w('  <option timestep="0.002"/>')
    w("  <default>")
    w('    <default class="visual">')
    w('      <geom contype="0" conaffinity="0" group="2"/>')
    w("    </default>")
    w('    <default class="collision">')
    w("      <!-- contype 2 / conaffinity 1: touches the floor, never the robot itself in")
    w("           simulation; self-collision is handled by the controller's pair list -->")
    w('      <geom contype="2" conaffinity="1" group="3"/>')
    w("    </default>")
    w("  </default>")
    w("  <worldbody>")

    def emit(b, depth):
        ind = "  " * depth
        pos = "" if all(c == 0 for c in b["pos"]) else ' pos="%s"' % _v(b["pos"])
        w('%s<body name="%s"%s>' % (ind, b["name"], pos))
        inertial = b["inertial"]
        w('%s  <inertial pos="%s" mass="%s" diaginertia="%s"/>' % (
            ind, _v(inertial["pos"]), _f(inertial["mass"]), _v(inertial["diag"])))
        j = b["joint"]
        if j:
            w('%s  <joint name="%s" type="%s" axis="%s" range="%s" armature="%s" damping="%s"/>' % (
                ind, j["name"], j["type"], _v(j["axis"]), _v(j["range"]), _f(j["armature"]), _f(j["damping"])))
        for g in b["geoms"]:
            cls = "visual" if g.get("visual") else "collision"
            attrs = 'name="%s" class="%s" type="%s" size="%s" pos="%s"' % (
                g["name"], cls, g["type"], _v(g["size"]), _v(g["pos"]))
            if g["quat"] and g["quat"] != (1.0, 0.0, 0.0, 0.0):
                attrs += ' quat="%s"' % _v(g["quat"])
            if g["rgba"]:
                attrs += ' rgba="%s"' % _v(g["rgba"])
            w("%s  <geom %s/>" % (ind, attrs))
        for s in b["sites"]:
            w('%s  <site name="%s" pos="%s" size="0.01"/>' % (ind, s["name"], _v(s["pos"])))
        for c in b["children"]:
            emit(c, depth + 1)
        w("%s</body>" % ind)

    emit(robot["root"], 2)
    w("  </worldbody>")
    w("  <keyframe>")
    w('    <key name="home" qpos="%s"/>' % _v(robot["home"]))
    w("  </keyframe>")
    w("</mujoco>")
    return "\n".join(out) + "\n"


def write_urdf(robot):
    out = []
    w = out.append
    w('<?xml version="1.0"?>')
    w("<!-- Generated by tools/generate_models.py; edit the generator, not this file. -->")
    w('<robot name="%s">' % robot["model"])

    def geometry(g):
        if g["type"] == "box":
            return '<box size="%s"/>' % _v(2 * c for c in g["size"])
        if g["type"] == "sphere":
            return '<sphere radius="%s"/>' % _f(g["size"][0])
        # URDF has no capsule: the enclosing cylinder stands in for it
        return '<cylinder radius="%s" length="%s"/>' % (_f(g["size"][0]), _f(2 * (g["size"][1] + g["size"][0])))

    def origin(pos, quat=None):
        rpy = _quat_to_rpy(quat) if quat else (0.0, 0.0, 0.0)
        return '<origin xyz="%s" rpy="%s"/>' % (_v(pos), _v(rpy))

    def link(b):
        w('  <link name="%s">' % b["name"])
        i = b["inertial"]
        d = i["diag"]
        w("    <inertial>")
        w("      %s" % origin(i["pos"]))
        w('      <mass value="%s"/>' % _f(i["mass"]))
        w('      <inertia ixx="%s" ixy="0" ixz="0" iyy="%s" iyz="0" izz="%s"/>' % (_f(d[0]), _f(d[1]), _f(d[2])))
        w("    </inertial>")
        for g in b["geoms"]:
            kind = "visual" if g.get("visual") else "collision"
            w('    <%s name="%s">' % (kind, g["name"]))
            w("      %s" % origin(g["pos"], g["quat"]))
            w("      <geometry>%s</geometry>" % geometry(g))
            w("    </%s>" % kind)
        w("  </link>")

    def fixed_frame(parent, name, pos):
        w('  <link name="%s"/>' % name)
        w('  <joint name="%s_joint" type="fixed">' % name)
        w('    <parent link="%s"/>' % parent)
        w('    <child link="%s"/>' % name)
        w("    %s" % origin(pos))
        w("  </joint>")

    def emit(b, parent):
        link(b)
        for s in b["sites"]:
            fixed_frame(b["name"], s["name"], s["pos"])
        if parent is not None:
            j = b["joint"]
            if j:
                kind = "revolute" if j["type"] == "hinge" else "prismatic"
                w('  <joint name="%s" type="%s">' % (j["urdf_name"], kind))
            else:
                w('  <joint name="%s_joint" type="fixed">' % b["name"])
            w('    <parent link="%s"/>' % parent)
            w('    <child link="%s"/>' % b["name"])
            w("    %s" % origin(b["pos"]))
            if j:
                w('    <axis xyz="%s"/>' % _v(j["axis"]))
                w('    <limit lower="%s" upper="%s" velocity="%s" effort="%s"/>' % (
                    _f(j["range"][0]), _f(j["range"][1]), _f(j["velocity"]), _f(j["effort"])))
                w('    <dynamics damping="%s" friction="0"/>' % _f(j["damping"]))
            w("  </joint>")
        for c in b["children"]:
            emit(c, b["name"])

    emit(robot["root"], None)
    w("</robot>")
    return "\n".join(out) + "\n"


def main(argv):
    out_root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    for make, mjcf_path, urdf_path in ROBOTS:
        robot = make()
        nq = sum(1 for b in _walk(robot["root"]) if b["joint"])
        if len(robot["home"]) != nq:
            raise SystemExit("%s: home has %d values, model has %d joints" % (robot["model"], len(robot["home"]), nq))
        for rel, text in ((mjcf_path, write_mjcf(robot)), (urdf_path, write_urdf(robot))):
            path = os.path.join(out_root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="ascii") as f:
                f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
