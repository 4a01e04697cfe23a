"""The systemd unit against the systemd releases it must start on.

Every directive the unit uses is looked up in a table of the systemd release that introduced
it (and, where it matters, of its values: Type=exec, ProtectSystem=strict, system call groups,
specifiers). Whatever the agent needs to start, or relies on for what it keeps secret, must be
known to OLDEST_SYSTEMD (RHEL 8 and its rebuilds); a hardening directive may be newer, since
an older systemd ignores it with a warning and the rest of the sandbox still holds. A directive
missing from the table fails too, so whoever adds one to the unit looks up its release.

    /usr/bin/python3 tests/packaging/test_unit_directives.py [-v]
"""

import os
import re
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
UNIT = os.path.join(ROOT, "packaging", "orwen-agent.service")

# The oldest systemd the unit is for: 239, RHEL 8's (supported until 2029). Ubuntu 20.04 has
# 245, Debian 11 247, Debian 12 252, Debian 13 257.
OLDEST_SYSTEMD = 239

# What a directive is for, which decides whether it may be newer than OLDEST_SYSTEMD.
START = "start"  # without it the agent does not start, or starts wrongly (user, command, files)
RELIED = "relied"  # the agent's secrets or files depend on it: it must hold everywhere
HARDENING = "hardening"  # defence in depth; an older systemd leaves it out, the rest holds

# Directive -> (the systemd release that introduced it, what it is for). From systemd's
# release notes (NEWS); directives that predate version 200 carry the release that first had
# them, all far below OLDEST_SYSTEMD.
DIRECTIVES = {
    "Unit": {
        "Description": (1, START),
        "Documentation": (37, START),
        "After": (1, START),
        "Wants": (1, START),
    },
    "Service": {
        "Type": (1, START),
        "User": (1, START),
        "Group": (1, START),
        "ExecStart": (1, START),
        "Environment": (1, START),
        "StateDirectory": (235, START),
        "StateDirectoryMode": (235, RELIED),
        "UMask": (1, RELIED),
        "Restart": (1, START),
        "RestartSec": (1, START),
        "RestartPreventExitStatus": (189, START),
        "NoNewPrivileges": (187, RELIED),
        "CapabilityBoundingSet": (13, RELIED),
        "AmbientCapabilities": (229, RELIED),
        "ProtectSystem": (214, RELIED),
        "ReadOnlyPaths": (231, RELIED),
        "ProtectHome": (214, RELIED),
        "PrivateTmp": (17, RELIED),
        "PrivateMounts": (239, HARDENING),
        "PrivateDevices": (209, RELIED),
        "RemoveIPC": (233, HARDENING),
        "ProtectKernelTunables": (232, HARDENING),
        "ProtectKernelModules": (232, HARDENING),
        "ProtectKernelLogs": (244, HARDENING),
        "ProtectControlGroups": (232, HARDENING),
        "ProtectProc": (247, HARDENING),
        "ProtectClock": (245, HARDENING),
        "ProtectHostname": (242, HARDENING),
        "RestrictAddressFamilies": (211, HARDENING),
        "RestrictNamespaces": (233, HARDENING),
        "RestrictRealtime": (231, HARDENING),
        "RestrictSUIDSGID": (242, HARDENING),
        "LockPersonality": (235, HARDENING),
        "MemoryDenyWriteExecute": (231, HARDENING),
        "SystemCallArchitectures": (209, HARDENING),
        # An allow-list with a group the systemd does not know is a list without it: the agent
        # would be killed at its first system call. See SYSCALL_GROUPS.
        "SystemCallFilter": (187, START),
        "SystemCallErrorNumber": (209, HARDENING),
        # Not in today's unit: what it used before, to show what the check refuses.
        "DynamicUser": (232, START),
        "LoadCredential": (247, START),
    },
    "Install": {
        "WantedBy": (1, START),
    },
}

# Values that came later than their directive: (section, directive, value) -> release. Type=
# exec falls back to Type=simple where unknown (the agent does not notify: both start it).
VALUES = {
    ("Service", "Type", "exec"): (240, HARDENING),
    ("Service", "ProtectSystem", "strict"): (232, RELIED),
    ("Service", "ProtectProc", "invisible"): (247, HARDENING),
}

# System call groups of SystemCallFilter=. In an allow-list they are needed to start; in a
# deny-list (~) an unknown group is ignored and only that group's calls stay allowed.
SYSCALL_GROUPS = {
    "@system-service": 239,
    "@privileged": 231,
    "@resources": 231,
    "@clock": 231,
    "@known": 248,
}

# Unit specifiers (%x) and the release that introduced them; %d is the credentials directory.
SPECIFIERS = {"%%": 1, "%n": 1, "%N": 1, "%p": 1, "%i": 1, "%t": 1, "%S": 236, "%d": 247}


def parse(text):
    """(section, key, value) of each assignment, comments and blank lines left out."""
    section = ""
    assignments = []
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        m = re.fullmatch(r"\[(\w+)\]", line)
        if m:
            section = m[1]
            continue
        key, sep, value = line.partition("=")
        if not sep:
            raise ValueError(f"not an assignment: {line!r}")
        assignments.append((section, key.strip(), value.strip()))
    return assignments


def problems(text, oldest=OLDEST_SYSTEMD):
    """What in the unit would keep it from starting the agent, or from keeping what it relies
    on, on systemd `oldest`; and what the table does not know."""
    found = []
    for section, key, value in parse(text):
        known = DIRECTIVES.get(section, {}).get(key)
        if known is None:
            found.append(f"[{section}] {key}= is not in the table")
            continue
        needs = [(f"{key}=", *known)]
        value_release = VALUES.get((section, key, value))
        if value_release:
            needs.append((f"{key}={value}", *value_release))
        if key == "SystemCallFilter":
            deny = value.startswith("~")
            for group in value.lstrip("~").split():
                if not group.startswith("@"):
                    continue
                release = SYSCALL_GROUPS.get(group)
                if release is None:
                    found.append(f"system call group {group} is not in the table")
                    continue
                needs.append((f"SystemCallFilter={'~' if deny else ''}{group}", release,
                              HARDENING if deny else START))
        for specifier in re.findall(r"%.", value):
            release = SPECIFIERS.get(specifier)
            if release is None:
                found.append(f"specifier {specifier} in {key}= is not in the table")
                continue
            needs.append((f"specifier {specifier} in {key}=", release, START))
        for what, release, purpose in needs:
            if purpose != HARDENING and release > oldest:
                found.append(f"{what} needs systemd {release} ({purpose})")
    return found


def left_out(text, oldest):
    """The hardening an older systemd ignores in the unit."""
    gone = []
    for section, key, value in parse(text):
        release, _ = DIRECTIVES[section][key]
        value_release, _ = VALUES.get((section, key, value), (0, None))
        if max(release, value_release) > oldest:
            gone.append(f"{key}={value}")
    return gone


class UnitDirectivesTest(unittest.TestCase):
    def test_the_unit_starts_on_the_oldest_systemd(self):
        with open(UNIT, encoding="utf-8") as f:
            self.assertEqual(problems(f.read()), [])

    def test_what_each_older_systemd_leaves_out(self):
        """the hardening README names as missing on each release, and nothing else"""
        with open(UNIT, encoding="utf-8") as f:
            text = f.read()
        expected = {
            239: ["Type=exec", "ProtectKernelLogs=yes", "ProtectProc=invisible",
                  "ProtectClock=yes", "ProtectHostname=yes", "RestrictSUIDSGID=yes"],
            245: ["ProtectProc=invisible"],
            247: [],
        }
        for release, gone in expected.items():
            with self.subTest(systemd=release):
                self.assertCountEqual(left_out(text, release), gone)

    def test_the_check_refuses_what_an_older_systemd_cannot_start(self):
        cases = [
            ("the credentials directory of systemd 247",
             "[Service]\nLoadCredential=agent.conf:/etc/orwen-agent/agent.conf\n"
             "ExecStart=/usr/sbin/orwen-agent -config %d/agent.conf\n",
             ["LoadCredential= needs systemd 247 (start)",
              "specifier %d in ExecStart= needs systemd 247 (start)"]),
            ("an allow-list group newer than the systemd",
             "[Service]\nSystemCallFilter=@system-service @known\n",
             ["SystemCallFilter=@known needs systemd 248 (start)"]),
            ("the same group in a deny-list only loosens the filter",
             "[Service]\nSystemCallFilter=~@known\n", []),
            ("newer hardening is ignored with a warning",
             "[Service]\nProtectProc=invisible\nProtectClock=yes\n", []),
            ("a value the agent relies on, on a systemd older than it",
             "[Service]\nProtectSystem=strict\n",
             ["ProtectSystem=strict needs systemd 232 (relied)"], 231),
            ("a directive nobody looked up",
             "[Service]\nPrivateIPC=yes\n", ["[Service] PrivateIPC= is not in the table"]),
            ("an unknown specifier or group",
             "[Service]\nExecStart=/x %Y\nSystemCallFilter=@new-group\n",
             ["specifier %Y in ExecStart= is not in the table",
              "system call group @new-group is not in the table"]),
        ]
        for name, text, expected, *oldest in cases:
            with self.subTest(name):
                self.assertEqual(problems(text, *oldest), expected)


if __name__ == "__main__":
    unittest.main()
