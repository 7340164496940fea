"""Robot profile registry of tobrin_description.

Loaded by path (not imported as a package) by the robot node's and the joint
command multiplexer's profile readers, so it uses only the standard library
and PyYAML and has no relative imports.

    r = Registry("<share>/config/robot_profiles.yaml")
    r.data                           # the registry YAML as plain data
    p = r.runtime_profile(pid)       # JSON-ready profile (dicts, lists, str, numbers)
    r.resource(p["resources"]["urdf"])       # absolute path of a package file
    r.zun_qp_parameters(pid, out_dir)        # QP settings of an arms-only robot

A runtime profile is derived from the registry entry and the model files:
- "joints": one row per layout row, in q order, with "q_index"/"v_index" taken
  from the MJCF joint order (depth-first, one coordinate per joint) and the
  wire slot ("wire_group", "wire_index"); lift joints travel first in the body
  array;
- "active_dof": the MJCF's number of joints;
- "group_counts": body, lift and head joint counts of the layout;
- "model_digest": lower-case hex SHA-256 of the URDF file followed by the MJCF
  file, each preceded by its byte length as 8-byte big-endian integer.

Every inconsistency between registry, URDF and MJCF raises ProfileError, so a
reader that gets a profile back can trust it.
"""

import copy
import hashlib
import json
import math
import os
import shutil
import xml.etree.ElementTree as ET

import yaml

GROUP_ORDER = ("lift", "body", "head", "left", "right")  # q order of the groups
GROUP_MAX = {"left": 7, "right": 7, "lift": 2, "body": 6, "head": 3}
WIRE_GROUP = {"left": "left", "right": "right", "lift": "body", "body": "body", "head": "head"}
WIRE_SIZE = {"left": 7, "right": 7, "body": 6, "head": 3}
ZUN_FAMILY = "zun"
ZUN_MIN_VELOCITY = 0.2  # the default home velocity limit must fit under every URDF velocity
FRAME_KEYS = ("base", "tracking", "left_tcp", "right_tcp")


class ProfileError(ValueError):
    """The registry, a profile or one of its model files is inconsistent."""


def _require(condition, message):
    if not condition:
        raise ProfileError(message)


def _plain(value):
    """A deep copy made only of dict, list, str, int, float, bool and None."""
    return json.loads(json.dumps(value, allow_nan=False))


class _Mjcf:
    """What the profile needs from a self-contained MJCF model file."""

    def __init__(self, path):
        root = ET.parse(path).getroot()
        _require(root.tag == "mujoco", "PROFILE_MODEL: %s is not an MJCF file" % path)
        _require(root.find(".//include") is None,
                 "PROFILE_MODEL: %s must be self-contained (no include)" % path)
        worldbody = root.find("worldbody")
        _require(worldbody is not None and worldbody.find("body") is not None,
                 "PROFILE_MODEL: %s has no body tree" % path)
        self.joints = []   # (name, type, lower, upper) in q order
        self.names = set()  # body, joint and site names: the model's frames
        self._walk(worldbody.find("body"), path)

    def _walk(self, body, path):
        self.names.add(body.get("name", ""))
        joints = body.findall("joint")
        _require(len(joints) <= 1, "PROFILE_MODEL: body %s has several joints" % body.get("name"))
        for j in joints:
            kind = j.get("type", "hinge")
            _require(kind in ("hinge", "slide"), "PROFILE_MODEL: joint %s is %s" % (j.get("name"), kind))
            bounds = [float(t) for t in j.get("range", "").split()]
            _require(len(bounds) == 2 and all(math.isfinite(b) for b in bounds) and bounds[0] <= bounds[1],
                     "PROFILE_MODEL: joint %s needs a finite range" % j.get("name"))
            self.joints.append((j.get("name"), kind, bounds[0], bounds[1]))
            self.names.add(j.get("name"))
        for s in body.findall("site"):
            self.names.add(s.get("name", ""))
        for child in body.findall("body"):
            self._walk(child, path)


def _urdf_limits(path):
    """{joint name: (lower, upper, velocity)} of the URDF's limited joints."""
    limits = {}
    for j in ET.parse(path).getroot().findall("joint"):
        limit = j.find("limit")
        if limit is None or j.get("type") == "fixed":
            continue
        try:
            values = tuple(float(limit.get(k)) for k in ("lower", "upper", "velocity"))
        except (TypeError, ValueError):
            raise ProfileError("PROFILE_URDF: joint %s needs lower, upper and velocity" % j.get("name"))
        limits[j.get("name")] = values
    return limits


class Registry:
    """The profile registry read from robot_profiles.yaml (str or path-like)."""

    def __init__(self, path):
        self.path = os.path.abspath(os.fspath(path))
        # the YAML lives in <share>/config/; resources are relative to <share>
        self.share_dir = os.path.dirname(os.path.dirname(self.path))
        with open(self.path, "r", encoding="utf-8") as f:
            data = yaml.safe_load(f)
        _require(isinstance(data, dict), "PROFILE_REGISTRY: %s is not a mapping" % self.path)
        for key in ("schema_version", "sdk_contract", "profiles", "layouts"):
            _require(key in data, "PROFILE_REGISTRY: missing %s" % key)
        _require(isinstance(data["profiles"], dict) and isinstance(data["layouts"], dict),
                 "PROFILE_REGISTRY: profiles and layouts must be mappings")
        # aliases in the YAML share objects; a plain copy keeps callers from
        # changing one profile through another
        self.data = _plain(data)
        for name, profile in self.data["profiles"].items():
            _require(isinstance(profile, dict), "PROFILE_REGISTRY: profile %s is not a mapping" % name)
            _require(isinstance(profile.get("sdk_robot_identity"), str),
                     "PROFILE_REGISTRY: profile %s needs a text sdk_robot_identity" % name)
            _require(profile.get("layout") in self.data["layouts"],
                     "PROFILE_REGISTRY: profile %s names an unknown layout" % name)
        for name, rows in self.data["layouts"].items():
            _require(isinstance(rows, list) and all(
                isinstance(r, dict) and {"urdf_name", "qp_name", "group", "group_index"} <= set(r) for r in rows),
                "PROFILE_REGISTRY: layout %s needs rows with urdf_name, qp_name, group, group_index" % name)

    # ------------------------------------------------------------ resources

    def resource(self, path):
        """Absolute path (str) of a readable file inside the package share folder."""
        rel = os.fspath(path)
        _require(isinstance(rel, str) and rel and not os.path.isabs(rel)
                 and ".." not in rel.replace("\\", "/").split("/"),
                 "PROFILE_RESOURCE: %r is not a package-relative path" % (rel,))
        full = os.path.join(self.share_dir, rel)
        _require(os.path.isfile(full) and os.access(full, os.R_OK),
                 "PROFILE_RESOURCE: %s is missing" % full)
        return full

    def _read(self, rel):
        with open(self.resource(rel), "rb") as f:
            return f.read()

    # ------------------------------------------------------------ profiles

    def runtime_profile(self, profile_id):
        """The runtime profile of profile_id, or ProfileError."""
        _require(isinstance(profile_id, str) and profile_id in self.data["profiles"],
                 "PROFILE_UNKNOWN: %r" % (profile_id,))
        entry = self.data["profiles"][profile_id]
        rows = self.data["layouts"][entry["layout"]]
        resources = entry.get("resources") or {}
        _require(isinstance(resources.get("urdf"), str) and isinstance(resources.get("mjcf"), str),
                 "PROFILE_RESOURCE: %s needs urdf and mjcf" % profile_id)
        family = entry.get("robot_family")
        _require(isinstance(family, str) and isinstance(entry.get("robot_platform"), str),
                 "PROFILE_REGISTRY: %s needs robot_family and robot_platform" % profile_id)

        urdf_bytes = self._read(resources["urdf"])
        mjcf_bytes = self._read(resources["mjcf"])
        mjcf = _Mjcf(self.resource(resources["mjcf"]))
        urdf = _urdf_limits(self.resource(resources["urdf"]))
        q_of = {name: i for i, (name, _, _, _) in enumerate(mjcf.joints)}

        counts = {g: 0 for g in GROUP_ORDER}
        for r in rows:
            _require(r["group"] in counts, "PROFILE_LAYOUT: unknown group %r" % (r["group"],))
            counts[r["group"]] += 1
        _require(counts["left"] == 7 and counts["right"] == 7, "PROFILE_LAYOUT: arms need 7 joints each")
        _require(all(counts[g] <= GROUP_MAX[g] for g in counts) and counts["body"] + counts["lift"] <= 6,
                 "PROFILE_LAYOUT: too many joints in a group")
        for g in counts:
            indices = sorted(r["group_index"] for r in rows if r["group"] == g)
            _require(indices == list(range(counts[g])), "PROFILE_LAYOUT: %s group_index must be 0..n-1" % g)

        # the QP model's q order is lift, body, head, left, right, each by index
        ordered = sorted(rows, key=lambda r: (GROUP_ORDER.index(r["group"]), r["group_index"]))
        _require(len(ordered) == len(mjcf.joints),
                 "PROFILE_ORDER: %s maps %d joints, its MJCF has %d" % (profile_id, len(ordered), len(mjcf.joints)))
        joints = []
        for i, r in enumerate(ordered):
            qp_name, urdf_name, group = r["qp_name"], r["urdf_name"], r["group"]
            _require(q_of.get(qp_name) == i, "PROFILE_ORDER: %s is not MJCF joint %d" % (qp_name, i))
            if family != ZUN_FAMILY:
                # the recovery path sends QP names that the robot matches as URDF names
                _require(qp_name == urdf_name, "PROFILE_LAYOUT: %s and %s must be one name" % (qp_name, urdf_name))
            _require(urdf_name in urdf, "PROFILE_URDF: joint %s has no limit" % urdf_name)
            lower, upper, velocity = urdf[urdf_name]
            _require(math.isfinite(lower) and math.isfinite(upper) and lower <= upper,
                     "PROFILE_URDF: joint %s has invalid bounds" % urdf_name)
            _require(math.isfinite(velocity) and velocity >= (ZUN_MIN_VELOCITY if family == ZUN_FAMILY else 0.0)
                     and velocity > 0.0, "PROFILE_URDF: joint %s has invalid velocity" % urdf_name)
            _, _, mj_lo, mj_hi = mjcf.joints[i]
            _require(lower <= mj_lo and mj_hi <= upper,
                     "PROFILE_MODEL: MJCF range of %s exceeds the URDF limits" % qp_name)
            wire_group = WIRE_GROUP[group]
            wire_index = r["group_index"] + (counts["lift"] if group == "body" else 0)
            _require(wire_index < WIRE_SIZE[wire_group], "PROFILE_LAYOUT: %s has no wire slot" % qp_name)
            joints.append({"urdf_name": urdf_name, "qp_name": qp_name, "group": group,
                           "group_index": r["group_index"], "q_index": i, "v_index": i,
                           "wire_group": wire_group, "wire_index": wire_index})

        frames = entry.get("frames")
        qp_frames = frames.get("qp") if isinstance(frames, dict) else None
        _require(isinstance(qp_frames, dict) and all(isinstance(qp_frames.get(k), str) for k in FRAME_KEYS),
                 "PROFILE_FRAMES: %s needs frames.qp %s" % (profile_id, "/".join(FRAME_KEYS)))
        _require(qp_frames["base"] == "base_link", "PROFILE_FRAMES: the base frame must be base_link")
        for k in FRAME_KEYS:
            _require(qp_frames[k] in mjcf.names, "PROFILE_FRAMES: %s is not in the MJCF" % qp_frames[k])

        profile = {
            "profile_id": profile_id,
            "robot_platform": entry["robot_platform"],
            "robot_family": family,
            "active_dof": len(mjcf.joints),
            "group_counts": {"body": counts["body"], "lift": counts["lift"], "head": counts["head"]},
            "model_digest": self._digest(urdf_bytes, mjcf_bytes),
            "frames": frames,
            "capabilities": sorted(entry.get("capabilities") or []),
            "sdk_robot_identity": entry["sdk_robot_identity"],
            "resources": {"urdf": resources["urdf"], "mjcf": resources["mjcf"]},
            "joints": joints,
        }
        return _plain(profile)

    @staticmethod
    def _digest(urdf_bytes, mjcf_bytes):
        h = hashlib.sha256()
        for blob in (urdf_bytes, mjcf_bytes):
            h.update(len(blob).to_bytes(8, "big"))
            h.update(blob)
        return h.hexdigest()

    def zun_qp_parameters(self, profile_id, out_dir):
        """QP settings of an arms-only (zun) robot.  The scene is a copy of the
        model file in out_dir, taken from the same bytes the digest of the
        returned profile covers, so a package update cannot slip in between."""
        profile = self.runtime_profile(profile_id)
        _require(profile["robot_family"] == ZUN_FAMILY, "PROFILE_FAMILY: %s is not a zun robot" % profile_id)
        out_dir = os.fspath(out_dir)
        _require(os.path.isdir(out_dir), "PROFILE_OUTPUT: %s is not a folder" % out_dir)
        source = self.resource(profile["resources"]["mjcf"])
        scene = os.path.join(out_dir, os.path.basename(source))
        shutil.copyfile(source, scene)
        urdf_bytes = self._read(profile["resources"]["urdf"])
        with open(scene, "rb") as f:
            copied = f.read()
        _require(self._digest(urdf_bytes, copied) == profile["model_digest"],
                 "PROFILE_DIGEST: %s changed while it was read" % source)
        qp = copy.deepcopy(self.data["profiles"][profile_id].get("qp_parameters") or {})
        qp.update({"mink_scene_file": scene, "body_joint_num": 0, "ik_head_joint_count": 0})
        return qp
