"""The installed package: `cmake --install` into a fresh prefix, then the
package imported from there finds the module installed beside it."""

import os
import subprocess
import sys
import tempfile
import unittest

CMAKE = os.environ.get("KLOR_CMAKE", "cmake")
BUILD = os.environ.get("KLOR_BUILD_DIR", "")
PACKAGE_DIR = os.environ.get("KLOR_PYTHON_INSTALL_DIR", "")


class InstallTest(unittest.TestCase):
    def test_installed_package_uses_the_installed_module(self):
        with tempfile.TemporaryDirectory(prefix="klor-install-") as prefix:
            for component in ("runtime", "python"):
                subprocess.run([CMAKE, "--install", BUILD, "--prefix", prefix, "--component", component],
                               check=True, capture_output=True)
            site = os.path.join(prefix, PACKAGE_DIR)
            script = ("import klor, numpy as np\n"
                      "print(klor.__file__)\n"
                      "print(klor.plugin_path())\n"
                      "print(klor.Distortion(level=0.5).process(np.array([[0.5, -0.25]], np.float32)).tolist())\n")
            env = dict(os.environ, PYTHONPATH=site)
            done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                                  cwd=prefix)
            self.assertEqual(done.returncode, 0, done.stderr)
            package, plugin, samples = done.stdout.splitlines()
            self.assertTrue(package.startswith(os.path.realpath(site) + "/klor/") or
                            package.startswith(site + "/klor/"), package)
            self.assertTrue(os.path.realpath(plugin).startswith(os.path.realpath(prefix) + "/"), plugin)
            self.assertEqual(samples, "[[0.75, -0.5]]")


if __name__ == "__main__":
    unittest.main()
