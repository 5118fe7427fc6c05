"""The README's curl examples work against a real service."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from test_http_front import Service

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "README.md")


class ReadmeExamples(unittest.TestCase):
    def test_curl_examples(self):
        if not shutil.which("curl"):
            self.skipTest("curl is installed by scripts/setup")
        with open(README) as f:
            examples = re.findall(r"^    (curl .*)$", f.read(), re.M)
        self.assertTrue(examples)
        user = tempfile.mkdtemp(prefix="vmr-http-readme-")
        os.makedirs(os.path.join(user, "data", "namespaces", "velmora"))
        app = os.path.join(user, "data", "namespaces", "app")
        os.makedirs(app)
        with open(os.path.join(app, "collections.json"), "w") as f:
            f.write('{"collections": {"notes": {"policy": "lww", "key": "id"}}}')
        svc = Service(["--port", "0"], env={"VELMORA_ROOT": user})
        try:
            env = {**os.environ, "PORT": str(svc.port), "TOKEN": svc.token}
            for cmd in examples:
                with self.subTest(cmd=cmd):
                    p = subprocess.run(["bash", "-c", cmd], env=env, capture_output=True, timeout=30)
                    self.assertEqual(p.returncode, 0, p.stderr)
                    self.assertTrue(p.stdout)
        finally:
            svc.close()
            shutil.rmtree(user, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
