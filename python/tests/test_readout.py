import io

import pytest

import roverlink
from roverlink import RobotState

STATES = {
    "zeros": RobotState(),
    "mixed": RobotState(x=120, y=-45, t=2147483647,
                        sonar=[400 + 150 * k for k in range(16)],
                        ir=[-k for k in range(16)]),
    "extremes": RobotState(x=-2147483648, y=0, t=-1, sonar=[-2147483648] * 16,
                           ir=[2147483647] * 16),
}


def expected_lines(s):
    w = s.words
    return {
        "pos": "X:%d,Y:%d,T:%d\n" % (w[34], w[35], w[36]),
        "sonars": "".join("SN%d:%d, " % (k, w[17 + k]) for k in range(16)) + "\n",
        "irs": "".join("IR%d:%d, " % (k, w[1 + k]) for k in range(16)) + "\n",
    }


DISPLAYS = [("pos", roverlink.display_pos, roverlink.pos_line),
            ("sonars", roverlink.display_sonars, roverlink.sonars_line),
            ("irs", roverlink.display_irs, roverlink.irs_line)]


@pytest.mark.parametrize("state", STATES.values(), ids=STATES.keys())
@pytest.mark.parametrize("kind,display,line", DISPLAYS, ids=[d[0] for d in DISPLAYS])
def test_lines_match_the_library_output_byte_for_byte(capfd, state, kind, display, line):
    display(state)  # through the library, on file descriptor 1
    out = capfd.readouterr().out
    assert out == expected_lines(state)[kind]
    assert line(state) == out
    buf = io.StringIO()
    display(state, file=buf)
    assert buf.getvalue() == out


def test_lines_keep_their_order_with_python_prints(capfd):
    s = STATES["mixed"]
    print("before")
    roverlink.display_pos(s)
    print("after")
    assert capfd.readouterr().out == "before\n" + roverlink.pos_line(s) + "after\n"


def test_words_and_named_views_are_the_same_record():
    s = RobotState()
    s.x, s.y, s.t = 1, 2, 3
    s.sonar = list(range(100, 116))
    s.ir = list(range(200, 216))
    s[0] = 7
    s[33] = 9
    w = s.words
    assert len(s) == 37 and len(w) == 37
    assert w[0] == 7 and w[33] == 9 and w[34:37] == [1, 2, 3]
    assert w[17:33] == list(range(100, 116)) and w[1:17] == list(range(200, 216))
    assert s[-1] == 3
    assert RobotState(words=w) == s


@pytest.mark.parametrize("build,field", [
    (lambda s: setattr(s, "x", 2 ** 31), "x"),
    (lambda s: setattr(s, "t", -2 ** 31 - 1), "t"),
    (lambda s: s.__setitem__(5, 2 ** 40), "word 5"),
    (lambda s: setattr(s, "sonar", [0] * 15 + [2 ** 31]), "sonar[15]"),
    (lambda s: setattr(s, "ir", [0] * 15), "ir"),
    (lambda s: setattr(s, "words", [0] * 36), "words"),
])
def test_values_that_do_not_fit_are_refused_naming_the_field(build, field):
    s = RobotState(x=5)
    with pytest.raises(ValueError, match=r"^%s" % field.replace("[", r"\[").replace("]", r"\]")):
        build(s)
    assert s.x == 5


@pytest.mark.parametrize("index", [37, -38, 100])
def test_word_index_out_of_range(index):
    with pytest.raises(IndexError):
        RobotState()[index]


def test_display_wants_a_state():
    with pytest.raises(TypeError, match="state"):
        roverlink.display_pos([0] * 37)
    with pytest.raises(TypeError):
        RobotState(z=1)
