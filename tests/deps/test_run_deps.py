"""`make run` on a fresh machine installs only what building and running need,
and the service configures without any test framework."""
import os
import shlex
import subprocess
import tempfile
import unittest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
# Test tools whatever the lists say: none may ever reach `make run`.
NEVER_FOR_RUN = {"chromium", "nodejs", "npm", "wrk", "clang", "libgtest-dev", "googletest",
                 "apache2-utils", "nghttp2-client", "curl", "lua-socket", "dpkg-dev"}


def dry_run(command):
    """The packages (and npm step) an install-deps command line would install."""
    words = shlex.split(command)
    out = subprocess.run([os.path.join(SOURCE, "scripts", "install-deps"), "--dry-run"] + words[1:],
                         cwd=SOURCE, check=True, capture_output=True, text=True).stdout
    return set(out.splitlines())


class RunDependencies(unittest.TestCase):
    def test_make_run_names_no_test_package(self):
        for target in ("run", "package"):
            with self.subTest(target=target):
                self.check_plan(target)

    def check_plan(self, target):
        # Without the flags of a make this test may run under (CI's BUILD=..., a jobserver).
        env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
        plan = subprocess.run(["make", "-n", target], cwd=SOURCE, check=True, env=env,
                              capture_output=True, text=True).stdout.splitlines()
        steps = [line for line in plan if "install-deps" in line]
        self.assertTrue(steps, "make %s installs nothing?\n" % target + "\n".join(plan))
        for line in plan:
            self.assertNotRegex(line, r"\b(apt-get|apt|npm|npx|pip3?)\b", "make %s installs outside install-deps" % target)
        # What is installed with qxhost is built with it, or `cmake --install` stops at the missing file.
        builds = [line for line in plan if "cmake --build" in line]
        self.assertTrue(builds and all("qxdevice" in line or "--target" not in line for line in builds), builds)
        named = set().union(*(dry_run(line) for line in steps))
        self.assertIn("liblua5.2-dev", named)
        test_only = dry_run("install-deps test") | NEVER_FOR_RUN
        self.assertEqual(named & test_only, set())

    def test_service_configures_without_test_frameworks(self):
        # (tests on, configure succeeds): with the tests asked for, a missing
        # GoogleTest is an error rather than a build that quietly has none.
        for tests, ok in (("OFF", True), ("ON", False)):
            with self.subTest(tests=tests), tempfile.TemporaryDirectory(prefix="qxhost-deps-") as build:
                result = subprocess.run(
                    ["cmake", "-S", SOURCE, "-B", build, "-DQXHOST_TESTS=" + tests,
                     "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON", "-DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON"],
                    capture_output=True, text=True)
                self.assertEqual(result.returncode == 0, ok, result.stdout + result.stderr)
                if not ok:
                    self.assertIn("GTest", result.stderr)


if __name__ == "__main__":
    unittest.main()
