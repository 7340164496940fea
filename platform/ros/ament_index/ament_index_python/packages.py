"""Find a package's install prefix and share folder through its index marker
share/ament_index/resource_index/packages/<name> under each prefix."""

import os
import pathlib

_MARKER_DIR = os.path.join("share", "ament_index", "resource_index", "packages")


class PackageNotFoundError(KeyError):
    """No prefix of AMENT_PREFIX_PATH lists the package."""


def get_search_paths():
    """Prefixes of AMENT_PREFIX_PATH in search order, empty entries skipped."""
    value = os.environ.get("AMENT_PREFIX_PATH", "")
    paths = []
    for entry in value.split(os.pathsep):
        entry = entry.rstrip("/") or entry
        if entry:
            paths.append(entry)
    return paths


def get_package_prefix(package_name):
    """The first prefix whose resource index lists package_name."""
    paths = get_search_paths()
    # a name with a separator would reach outside the marker folder
    if package_name and "/" not in package_name and package_name not in (".", ".."):
        for prefix in paths:
            if os.path.isfile(os.path.join(prefix, _MARKER_DIR, package_name)):
                return prefix
    raise PackageNotFoundError(
        "package '{}' not found, searching: {}".format(package_name, paths))


def get_package_share_directory(package_name):
    """<prefix>/share/<package_name> for the prefix that lists the package."""
    return os.path.join(get_package_prefix(package_name), "share", package_name)


def get_package_share_path(package_name):
    """get_package_share_directory() as a pathlib.Path."""
    return pathlib.Path(get_package_share_directory(package_name))
