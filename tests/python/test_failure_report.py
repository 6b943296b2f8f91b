"""The report of an internal failure names the engine source by its path in the project, whatever
folder the module was built in."""
import pathlib
import re

import pytest

import quendral as q

ROOT = pathlib.Path(__file__).resolve().parents[2]


def beyond_the_values():
    space = q.SearchSpace([None], {}, [], None, None, None, initial_state=[q.make_bool_constant_node(False)],
                          goal=[q.make_bool_constant_node(True)])
    q.evaluate([q.make_fluent_node(5)], space.initial_state())


@pytest.mark.parametrize("call, message", [
    (lambda: q.make_rational_constant_node(1, 0), "denominator == 0"),                 # in a source file
    (beyond_the_values, "fluent 5 is beyond the state's 1 values"),                  # in a header
])
def test_the_report_names_the_source_by_its_path_in_the_project(call, message, PanicException, capfd):
    with pytest.raises(PanicException):
        call()
    report = capfd.readouterr().err.splitlines()[-1]
    found = re.fullmatch(r"quendral: internal failure at (\S+):(\d+): (.*)", report)
    assert found and found[3] == message, report
    path = found[1]
    assert re.fullmatch(r"(base|module)(/[\w.]+)+\.[ch]pp", path) and "/../" not in path, report
    # The file and line are those of the check that failed.
    assert "QUENDRAL_CHECK" in (ROOT / path).read_text().splitlines()[int(found[2]) - 1]
