"""ament_index_python against throw-away prefixes and the build prefix."""

import os
import pathlib
import shutil
import tempfile
import unittest

from ament_index_python.packages import (
    PackageNotFoundError,
    get_package_prefix,
    get_package_share_directory,
    get_package_share_path,
)

MARKERS = os.path.join("share", "ament_index", "resource_index", "packages")


class PackagesTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="ament_index_py_")
        self.first = os.path.join(self.root, "first")
        self.second = os.path.join(self.root, "second")
        for prefix, names in ((self.first, ["alpha"]), (self.second, ["alpha", "beta"])):
            os.makedirs(os.path.join(prefix, MARKERS))
            for name in names:
                open(os.path.join(prefix, MARKERS, name), "w").close()
        # a folder with the package's name is not a marker
        os.makedirs(os.path.join(self.first, MARKERS, "beta"))
        self.saved = os.environ.get("AMENT_PREFIX_PATH")

    def tearDown(self):
        if self.saved is None:
            os.environ.pop("AMENT_PREFIX_PATH", None)
        else:
            os.environ["AMENT_PREFIX_PATH"] = self.saved
        shutil.rmtree(self.root)

    def test_first_listing_prefix_wins(self):
        os.environ["AMENT_PREFIX_PATH"] = self.first + "::" + self.second + "/"
        self.assertEqual(get_package_prefix("alpha"), self.first)
        self.assertEqual(get_package_prefix("beta"), self.second)
        self.assertEqual(get_package_share_directory("beta"),
                         os.path.join(self.second, "share", "beta"))
        self.assertEqual(get_package_share_path("beta"),
                         pathlib.Path(self.second, "share", "beta"))

    def test_missing_packages_raise(self):
        os.environ["AMENT_PREFIX_PATH"] = self.first
        for name in ("gamma", "", "..", "../packages/alpha"):
            with self.subTest(name=name), self.assertRaises(PackageNotFoundError):
                get_package_share_directory(name)
        os.environ.pop("AMENT_PREFIX_PATH")
        with self.assertRaises(PackageNotFoundError):
            get_package_prefix("alpha")
        # callers that catch KeyError, as with the usual index module, still work
        self.assertTrue(issubclass(PackageNotFoundError, KeyError))

    def test_build_prefix_lists_packages(self):
        prefix = os.environ["TOBRIN_BUILD_PREFIX"]
        os.environ["AMENT_PREFIX_PATH"] = prefix
        self.assertEqual(get_package_prefix("ament_index_python"), prefix)


if __name__ == "__main__":
    unittest.main()
