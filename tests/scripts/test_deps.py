"""scripts/deps picks each Debian release's own package names from os-release, and names a
system it does not know instead of handing apt a package that system lacks. Reads fixtures of
os-release through ORWEN_OS_RELEASE with --list, so nothing is installed."""

import os
import subprocess
import tempfile
import textwrap
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEPS = os.path.join(ROOT, "scripts", "deps")

BOOST_181 = ["libboost1.81-dev", "libboost-json1.81-dev", "libboost-url1.81-dev"]
BOOST_DEFAULT = ["libboost-dev", "libboost-json-dev", "libboost-url-dev"]
SUPPORTED = "it builds on Debian 12 (bookworm) and Debian 13 (trixie) or later"


class DepsTest(unittest.TestCase):
    def deps(self, os_release, *flags):
        with tempfile.NamedTemporaryFile("w", suffix=".os-release") as f:
            f.write(textwrap.dedent(os_release))
            f.flush()
            return subprocess.run(["bash", DEPS, "--list", *flags], capture_output=True,
                                  text=True, timeout=30, check=False,
                                  env=dict(os.environ, ORWEN_OS_RELEASE=f.name))

    def test_each_release_gets_its_own_names(self):
        cases = [
            ("Debian 12", 'ID=debian\nVERSION_ID="12"\nVERSION_CODENAME=bookworm\n', BOOST_181,
             []),
            ("Debian 13", 'ID=debian\nVERSION_ID="13"\nVERSION_CODENAME=trixie\n',
             BOOST_DEFAULT, ["libzstd-dev"]),
            ("a later stable release", 'ID=debian\nVERSION_ID="14"\nVERSION_CODENAME=forky\n',
             BOOST_DEFAULT, ["libzstd-dev"]),
            ("testing, without a VERSION_ID", "ID=debian\nVERSION_CODENAME=forky\n",
             BOOST_DEFAULT, ["libzstd-dev"]),
        ]
        for name, os_release, boost, extra in cases:
            with self.subTest(name):
                p = self.deps(os_release, "--arm64")
                self.assertEqual(p.returncode, 0, p.stderr)
                listed = p.stdout.split()
                other = BOOST_DEFAULT if boost == BOOST_181 else BOOST_181
                for package in boost + extra:
                    self.assertIn(package, listed)
                    self.assertIn(package + ":arm64", listed)
                for package in other:
                    self.assertNotIn(package, listed)
                    self.assertNotIn(package + ":arm64", listed)

    def test_an_unknown_system_is_named_and_nothing_is_listed(self):
        cases = [
            ('ID=ubuntu\nVERSION_ID="24.04"\nPRETTY_NAME="Ubuntu 24.04.1 LTS"\n',
             "Ubuntu 24.04.1 LTS is not a system this project knows the packages of"),
            ('ID=debian\nVERSION_ID="11"\nPRETTY_NAME="Debian GNU/Linux 11 (bullseye)"\n',
             "Debian GNU/Linux 11 (bullseye) is a Debian release this project does not build on"),
            ("", "an unknown system is not a system this project knows the packages of"),
        ]
        for os_release, said in cases:
            with self.subTest(said):
                p = self.deps(os_release)
                self.assertEqual(p.returncode, 2)
                self.assertEqual(p.stdout, "")
                self.assertEqual(p.stderr, f"scripts/deps: {said}; {SUPPORTED}\n")


if __name__ == "__main__":
    unittest.main()
