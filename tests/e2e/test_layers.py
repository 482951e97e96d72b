"""The layer check on small trees of its own: an include against an arrow, an include cycle, a
folder the map leaves out and a map arrow to a folder it does not name all fail, naming the file;
a tree that follows its map passes."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-layers.py"

MAP = """# map
```arrows
event ->
relay -> event
```
"""


def run_check(files, arrows=MAP):
    with tempfile.TemporaryDirectory() as root:
        for name, text in {"src/tunnel/README.md": arrows, **files}.items():
            path = pathlib.Path(root) / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        done = subprocess.run([sys.executable, str(CHECK), root], capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout + done.stderr


class LayerCheck(unittest.TestCase):
    def test_cases(self):
        good = {
            "src/common/a.h": "",
            "src/tunnel/event/e.h": '#include "common/a.h"\n#include <vector>\n',
            "src/tunnel/relay/r.h": '#include "tunnel/event/e.h"\n',
            "src/cli/m.cpp": '#include "tunnel/relay/r.h"\n',
        }
        cases = [
            ("follows the map", good, MAP, 0, "every include follows the map"),
            ("against an arrow", {**good, "src/tunnel/event/e.cpp": '#include "tunnel/relay/r.h"\n'}, MAP, 1,
             "src/tunnel/event/e.cpp: includes tunnel/relay/r.h: tunnel/event -> tunnel/relay"),
            ("up to the command line", {**good, "src/tunnel/event/x.h": '#include "cli/m.cpp"\n'}, MAP, 1,
             "tunnel/event -> cli is not an allowed arrow"),
            ("a cycle within a folder",
             {**good, "src/tunnel/relay/s.h": '#include "tunnel/relay/t.h"\n',
              "src/tunnel/relay/t.h": '#include "tunnel/relay/s.h"\n'}, MAP, 1, "include cycle: "),
            ("a folder not on the map", {**good, "src/tunnel/extra/x.h": ""}, MAP, 1,
             "engine folder extra is not in"),
            ("an arrow to nowhere", good, MAP.replace("relay -> event", "relay -> event nowhere"), 1,
             "relay -> unknown folder(s) nowhere"),
        ]
        for name, files, arrows, code, text in cases:
            with self.subTest(name):
                got, out = run_check(files, arrows)
                self.assertEqual(got, code, out)
                self.assertIn(text, out)


if __name__ == "__main__":
    unittest.main()
