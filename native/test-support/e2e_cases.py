"""Lists the CTest cases of end-to-end test scripts, one line each:

    <script path>|<case>

A case is a test method (Class.test_name), so that CTest can run the methods
of one file side by side; the methods of a class that sets up something in
setUpClass (a running service, say) share it and stay together as one case
(Class). Scripts are imported, not run: a script must do nothing at import
beyond defining its tests.

    e2e_cases.py <test_*.py>...
"""
import importlib
import os
import sys
import unittest


def cases_of(module):
    out = []

    def walk(suite):
        for test in suite:
            if isinstance(test, unittest.TestSuite):
                walk(test)
                continue
            cls = type(test)
            shared = cls.setUpClass.__func__ is not unittest.TestCase.setUpClass.__func__
            case = cls.__name__ if shared else "%s.%s" % (cls.__name__, test._testMethodName)
            if case not in out:
                out.append(case)

    walk(unittest.defaultTestLoader.loadTestsFromModule(module))
    return out


def main(paths):
    sys.dont_write_bytecode = True
    for path in paths:
        folder, name = os.path.split(os.path.abspath(path))
        if folder not in sys.path:
            sys.path.insert(0, folder)
        cases = cases_of(importlib.import_module(os.path.splitext(name)[0]))
        if not cases:
            sys.exit("%s: no test cases found" % path)
        for case in cases:
            print("%s|%s" % (path, case))


if __name__ == "__main__":
    main(sys.argv[1:])
