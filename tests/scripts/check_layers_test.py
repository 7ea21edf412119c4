#!/usr/bin/env python3
"""Runs scripts/check-layers on copies of the source folders with planted includes."""

import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check-layers"
FOLDERS = ["common", "zarndev", "zarnim", "platform"]


def include(name):
    return f'#include "{name}"\n'


class CheckLayersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.copy = tempfile.TemporaryDirectory()
        cls.root = pathlib.Path(cls.copy.name)
        for folder in FOLDERS:
            shutil.copytree(ROOT / folder, cls.root / folder)

    @classmethod
    def tearDownClass(cls):
        cls.copy.cleanup()

    def run_on(self, planted):
        """Writes `planted` (path -> text appended) into the copy of the tree, runs the check and
        puts the copy back as it was."""
        kept, made_files, made_dirs = {}, [], []
        try:
            for path, text in planted.items():
                target = self.root / path
                missing = [d for d in target.parents if not d.exists()]
                made_dirs.extend(missing)
                target.parent.mkdir(parents=True, exist_ok=True)
                if target.exists():
                    kept.setdefault(target, target.read_bytes())
                else:
                    made_files.append(target)
                with open(target, "a", encoding="utf-8") as out:
                    out.write(text)
            result = subprocess.run([sys.executable, str(SCRIPT), "--root", str(self.root)],
                                    capture_output=True, text=True, check=False)
            return result.returncode, result.stderr
        finally:
            for target, content in kept.items():
                target.write_bytes(content)
            for target in made_files:
                target.unlink(missing_ok=True)
            for directory in made_dirs:  # deepest first
                directory.rmdir()

    def test_the_tree_as_it_is_passes(self):
        code, errors = self.run_on({})
        self.assertEqual(code, 0, errors)

    def test_includes_against_the_layering_fail(self):
        cases = [
            # (includer, include, text that the error must hold)
            ("zarndev/zarn_dev_cgi/dev_cgi_base.h", "zarndev/zarn_dev_logic/zarn_dev_auth_manager.h",
             "device request layer may not include device logic"),
            ("zarndev/zarn_dev_logic/zarn_dev_network.cc", "zarndev/zarn_dev_cgi/dev_cgi_base.h",
             "device transport may not include device request layer"),
            ("zarndev/zarn_dev_logic/zarn_dev_account.h",
             "zarndev/zarn_dev_logic/zarn_dev_auth_manager.h",
             "device transport may not include device logic"),
            ("zarndev/zarn_dev_logic/zarn_dev_auth_manager.h",
             "zarndev/zarn_dev_interface/zarn_dev_interface_impl.h",
             "device logic may not include device interface"),
            ("zarndev/qorv/singleton.h", "zarndev/zarn_dev_logic/zarn_dev_manager.h",
             "runtime may not include device transport"),
            # The runtime sits below the shared code, although both are in subsystem 1.
            ("zarndev/qorv/promise", "common/util.h", "runtime may not include shared code"),
            ("zarndev/qorv/xsignal.h", "common/task_table.h", "runtime may not include shared code"),
            ("zarndev/qorv/zarn_log.h", "zarn_network/zarn_yelt_interface.h",
             "runtime may not include network library"),
            ("common/request_layer.h", "zarndev/zarn_dev_cgi/dev_cgi_base.h",
             "shared code may not include device request layer"),
            ("common/zarn_network_link.h", "zarnim/zarn_im_logic/im_network.h",
             "shared code may not include IM transport"),
            ("common/util.h", "zarn_dev_api.pb.h", "shared code may not include device messages"),
            ("platform/qorv_shared/src/md5.cc", "common/util.h",
             "support library may not include shared code"),
            ("platform/qorv_shared/src/looper.cc", "zarndev/qorv/promise",
             "support library may not include runtime"),
            ("platform/zarn_network/src/fake_service.cc", "zarn_dev.pb.h",
             "network library may not include device messages"),
            ("zarndev/zarn_dev_interface/include/zarn_dev_interface/zarn_dev_callback.h",
             "common/zarn_result_codes.h", "device public headers may not include shared code"),
            ("zarnim/zarn_im_cgi/im_cgi_base.h", "zarndev/zarn_dev_cgi/dev_cgi_base.h",
             "IM request layer may not include device request layer"),
            ("zarndev/zarn_dev_interface/zarn_dev_interface.cc",
             "zarnim/zarn_im_interface/im_app_interface_impl.h",
             "device interface may not include IM interface"),
        ]
        for includer, name, message in cases:
            with self.subTest(includer=includer, include=name):
                code, errors = self.run_on({includer: include(name)})
                self.assertEqual(code, 1, errors)
                self.assertIn(message, errors)
                self.assertIn(includer, errors)

    def test_the_im_half_stacks_like_the_device_half(self):
        cgi = "zarnim/zarn_im_cgi/im_cgi_base.h"
        storage = "zarnim/zarn_im_storage/zarn_im_db_manager.h"
        transport = "zarnim/zarn_im_logic/im_network.h"
        logic = "zarnim/zarn_im_logic/im_init_sync_manager.h"
        interface = "zarnim/zarn_im_interface/zarn_im_app_interface_impl.h"
        public = "zarnim/zarn_im_interface/include/zarn_im_interface/zarn_im_interface.h"
        account = "zarnim/zarn_im_logic/im_account.h"
        files = {f: "" for f in [cgi, storage, transport, account, logic, interface, public]}
        allowed = [
            (transport, "zarn_im.pb.h"),
            (transport, "zarndev/qorv/promise"),
            (cgi, transport),
            (storage, cgi),
            (logic, storage),
            (logic, account),
            (interface, logic),
            (interface, "zarn_im_interface/zarn_im_interface.h"),
            (public, "zarn_im_api.pb.h"),
        ]
        refused = [
            (transport, cgi, "IM transport may not include IM request layer"),
            (cgi, storage, "IM request layer may not include IM storage"),
            (cgi, logic, "IM request layer may not include IM logic"),
            (storage, logic, "IM storage may not include IM logic"),
            (logic, interface, "IM logic may not include IM interface"),
            (public, logic, "IM public headers may not include IM logic"),
        ]
        for includer, name in allowed:
            with self.subTest(includer=includer, include=name):
                code, errors = self.run_on({**files, includer: include(name)})
                self.assertEqual(code, 0, errors)
        for includer, name, message in refused:
            with self.subTest(includer=includer, include=name):
                code, errors = self.run_on({**files, includer: include(name)})
                self.assertEqual(code, 1, errors)
                self.assertIn(message, errors)

    def test_folders_that_include_each_other_fail_unless_stated(self):
        # Two folders of one layer: each include alone is allowed.
        upper = "zarnim/zarn_im_logic/im_init_handler.h"
        lower = "zarnim/zarn_im_logic/pieces/im_piece.h"
        code, errors = self.run_on({lower: "", upper: include(lower)})
        self.assertEqual(code, 0, errors)
        code, errors = self.run_on({lower: include(upper), upper: include(lower)})
        self.assertEqual(code, 1, errors)
        self.assertIn("zarnim/zarn_im_logic and zarnim/zarn_im_logic/pieces include each other",
                      errors)

    def test_unplaced_files_and_unknown_includes_fail(self):
        cases = [
            ({"zarnim/zarn_im_other/thing.h": ""}, "zarnim/zarn_im_other/thing.h: in no layer"),
            ({"common/util.h": include("common/no_such_file.h")}, "names no own file"),
            # One name under two roots: which file it names hangs on the search order.
            ({"platform/qorv_shared/include/zarndev/qorv/promise": ""}, "is ambiguous"),
            # A folder under a second root: an include of it could name a file added there later.
            ({"platform/zarn_network/include/qorv/stray.h": ""}, "is ambiguous"),
            # A folder beside the includer shadows the root for "common/..." there.
            ({"common/common/stray.h": ""}, "is ambiguous"),
        ]
        for planted, message in cases:
            with self.subTest(message=message):
                code, errors = self.run_on(planted)
                self.assertEqual(code, 1, errors)
                self.assertIn(message, errors)

    def test_system_headers_are_not_placed(self):
        system = "#include <vector>\n#include <gtest/gtest.h>\n"
        code, errors = self.run_on({"common/util.h": system})
        self.assertEqual(code, 0, errors)


if __name__ == "__main__":
    unittest.main()
