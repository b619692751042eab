#!/usr/bin/env python3
"""scripts/check-includes on a copy of the checkout: the tree as it stands
passes, and each planted include against the order is refused with its file
and line, while the allowed ones beside them pass."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("QN_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SCRIPT = os.path.join(SOURCE, "scripts", "check-includes")
TREES = ("src", "tests", "app", "bench", "fuzz")

# (file to write, its lines, refused?)
CASES = [
    ("src/db/Planted.cpp", ['#include "db/BaseDAO.h"', '#include "sync/SyncJob.h"'], True),
    ("src/platform/Planted.h", ['#include "model/Text.h"'], True),
    ("src/sync/Planted.cpp", ['#include "agent/Agent.h"'], True),
    ("src/backup/Planted.cpp", ['#include "windows/SettingsWindow.h"'], True),
    ("src/agent/Planted.cpp", ["#include <QWidget>"], True),
    ("src/windows/model/Planted.h", ["#include <QtCore/QString>"], True),
    ("src/windows/model/PlantedUp.cpp", ['#include "windows/model/Status.h"', '#include "windows/QtUiDispatcher.h"'], True),
    ("src/shellext/Planted.cpp", ['#include "model/Text.h"'], True),
    ("tests/db/Planted.cpp", ['#include "api/HttpClient.h"'], True),
    ("tests/support/Planted.h", ['#include "sync/SyncJob.h"'], True),
    ("app/CorvanaService/Planted.cpp", ["#include <QApplication>"], True),
    # The windows reach neither the scheduler nor the status holder.
    ("src/windows/PlantedScheduler.cpp", ['#include "agent/StatusFeed.h"', '#include "agent/QuillonThreadHelper.h"'], True),
    ("src/windows/model/PlantedHolder.cpp", ['#include "agent/AgentControl.h"', '#include "model/NotificationHelper.h"'],
     True),
    ("src/windows/model/PlantedScheduler.h", ['#include "agent/QuillonScheduler.h"'], True),
    ("src/windows/PlantedSlot.cpp", ['#include "model/ActivitySlot.h"'], True),
    # Allowed beside them:
    ("src/sync/Allowed.cpp", ['#include "backup/NewBackUpJob.h"', '#include "platform/Log.h"'], False),
    ("src/windows/Allowed.cpp", ["#include <QWidget>", '#include "agent/Agent.h"'], False),
    ("src/windows/model/Allowed.cpp", ['#include "agent/WindowLock.h"', '#include "windows/model/Status.h"'], False),
    ("src/agent/AllowedHolder.cpp", ['#include "model/NotificationHelper.h"', '#include "agent/QuillonThreadHelper.h"'],
     False),
    ("tests/windows/AllowedHolder.cpp", ['#include "model/NotificationHelper.h"'], False),
    ("src/shellext/Allowed.cpp", ['#include "platform/Platform.h"', "#include <string>"], False),
    ("tests/db/Allowed.cpp", ['#include "support/TempDir.h"', '#include "model/Text.h"'], False),
    ("app/QuillonAgent/Allowed.cpp", ["#include <QApplication>", '#include "windows/SettingsWindow.h"'], False),
]


def copy_checkout(into):
    for tree in TREES:
        src = os.path.join(SOURCE, tree)
        if os.path.isdir(src):
            shutil.copytree(src, os.path.join(into, tree), ignore=shutil.ignore_patterns("build*", "__pycache__"))


def run(root):
    return subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True, timeout=120)


class CheckIncludes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.root = cls.tmp.name
        copy_checkout(cls.root)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def plant(self, rel, lines):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write("// planted\n" + "\n".join(lines) + "\n")
        self.addCleanup(os.remove, path)

    def test_the_checkout_passes(self):
        result = run(self.root)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_planted_includes(self):
        for rel, lines, _ in CASES:
            self.plant(rel, lines)
        result = run(self.root)
        self.assertEqual(result.returncode, 1, result.stdout)
        for rel, lines, refused in CASES:
            with self.subTest(file=rel):
                # The offending line is the last planted one (after the comment line).
                if refused:
                    self.assertIn(f"  {rel}:{len(lines) + 1}:", result.stdout)
                    self.assertEqual(result.stdout.count(rel + ":"), 1, result.stdout)
                else:
                    self.assertNotIn(rel, result.stdout)


if __name__ == "__main__":
    unittest.main()
