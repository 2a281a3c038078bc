"""Lists the CTest cases of the end-to-end scripts given on the command line, one line each:
"<script path>|<case>|<lock>|<long>".

The case is a test class where its tests share what its setUpClass starts (they run in one
process, in their order), else each of its tests on its own, so that their waits overlap. The
lock is 1 where the case runs ping (@pings_loopback on the class or the test), long is 1 where
it waits out the programs' limits in a row (@waits_out_limits on the test). Run by
tests/e2e/CMakeLists.txt at configure time; a script that cannot be imported is one case of its
own, which then fails with the script's own message.
"""

import importlib
import os
import sys
import unittest


def shares_a_set_up(test_class):
    return test_class.setUpClass.__func__ is not unittest.TestCase.setUpClass.__func__


def marked(test_class, name, mark):
    return bool(getattr(test_class, mark, False)
                or getattr(getattr(test_class, name), mark, False))


def cases_of(module):
    loader = unittest.TestLoader()
    classes = [value for value in vars(module).values()
               if isinstance(value, type) and issubclass(value, unittest.TestCase)
               and value.__module__ == module.__name__]
    for test_class in classes:
        names = loader.getTestCaseNames(test_class)
        if not names:
            continue
        if shares_a_set_up(test_class):
            yield (test_class.__name__,
                   any(marked(test_class, name, "pings_loopback") for name in names),
                   any(marked(test_class, name, "waits_out_limits") for name in names))
        else:
            for name in names:
                yield ("%s.%s" % (test_class.__name__, name),
                       marked(test_class, name, "pings_loopback"),
                       marked(test_class, name, "waits_out_limits"))


def main(scripts):
    for script in scripts:
        folder, file_name = os.path.split(os.path.abspath(script))
        sys.path.insert(0, folder)
        try:
            module = importlib.import_module(os.path.splitext(file_name)[0])
        except Exception as error:  # noqa: BLE001 - the script's own run says what is wrong
            print("%s: %s" % (script, error), file=sys.stderr)
            print("%s||0|0" % script)
            continue
        finally:
            sys.path.pop(0)
        for case, pinging, long in cases_of(module):
            print("%s|%s|%d|%d" % (script, case, pinging, long))


if __name__ == "__main__":
    main(sys.argv[1:])
