// The robot state record and the console readout. display_* print through
// the library's own functions on the process's standard output; the *_line
// functions give the same line as a string, built with the library's
// formats, for output that is not the process's standard output.
#include <pybind11/stl.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "bind.h"
#include "readout.h"

namespace py = pybind11;

namespace rlpy {
namespace {

// The record's layout: infrared readings fill words 1 to 16, sonar readings 17 to 32, and X, Y, T
// words 34 to 36, so kPosX + 2 is the last valid index. Words 0 and 33 belong to no named view and
// are reached only by index or through words.
constexpr int kWords = 37;
constexpr int kIrBase = 1;
constexpr int kSonarBase = 17;
constexpr int kPosX = 34;

// Negative indexes count from the end as in a Python list: -1 becomes 36 and -37 becomes 0, while
// -38 becomes -1 and raises. The IndexError also ends a Python for loop over the state, since the
// class defines no __iter__.
int wordIndex(int i) {
  if (i < 0) i += kWords;
  if (i < 0 || i >= kWords) throw py::index_error("word: index 0 to 36");
  return i;
}

// Takes a long long so that the range is checked before narrowing; an int32_t parameter would
// leave pybind11 to reject large values with a less specific TypeError. field goes into the
// message to tell the caller which value was refused.
int32_t wordValue(long long v, const std::string &field) {
  if (v < INT32_MIN || v > INT32_MAX) {
    throw py::value_error(field + ": " + std::to_string(v) + " does not fit a signed 32-bit word");
  }
  return static_cast<int32_t>(v);
}

// Returns a copy, so changing an element of the list Python receives leaves the record as it was;
// assign the whole row or index the state to write.
std::vector<int32_t> row(const RobotState &s, int base) {
  return std::vector<int32_t>(s.word + base, s.word + base + 16);
}

// The count is checked before any word is written, which also keeps the loop's reads of values in
// bounds.
void setRow(RobotState &s, int base, const std::vector<long long> &values, const char *name) {
  if (values.size() != 16) throw py::value_error(std::string(name) + ": sixteen readings");
  for (int k = 0; k < 16; ++k) {
    s.word[base + k] = wordValue(values[static_cast<size_t>(k)],
                                 std::string(name) + "[" + std::to_string(k) + "]");
  }
}

// format must take an int and then a long, in that order. The longest entry with the formats used
// here, "SN15:-2147483648, ", is 18 characters, well inside the buffer. The last entry keeps its
// comma and space before the newline.
std::string rowLine(const RobotState &s, const char *format, int base) {
  std::string out;
  char entry[64];
  for (int k = 0; k < 16; ++k) {
    snprintf(entry, sizeof entry, format, k, static_cast<long>(s.word[base + k]));
    out += entry;
  }
  return out + "\n";
}

std::string posLine(const RobotState &s) {
  char line[96];
  snprintf(line, sizeof line, "X:%ld,Y:%ld,T:%ld\n", static_cast<long>(s.word[kPosX]),
           static_cast<long>(s.word[kPosX + 1]), static_cast<long>(s.word[kPosX + 2]));
  return line;
}

// The library prints into the C stream; Python's own buffer goes first so
// the lines come out in the order they were asked for.
template <typename Fn>
void printThroughLibrary(const RobotState &s, Fn fn) {
  py::module_::import("sys").attr("stdout").attr("flush")();
  fn(&s);
  // C's stdout is usually block-buffered when it is not a terminal, so without this flush later
  // Python output could come out ahead of the line.
  fflush(stdout);
}

}  // namespace

void bindReadout(py::module_ &m) {
  py::class_<RobotState>(m, "RobotState", R"doc(
The host's robot state record: 37 signed 32-bit words. Word 1 + k is
infrared reading k, word 17 + k sonar reading k, words 34, 35, 36 the
position X, Y, T. Index it like a list (state[34]) or use the named views.
)doc")
      .def(py::init([](py::kwargs kw) {
        RobotState s{};
        for (auto item : kw) {
          std::string k = py::str(item.first);
          // The reference policy wraps the local s without copying or owning it, so setattr below
          // writes into s itself through the property setters, with their range and length checks.
          py::object self = py::cast(&s, py::return_value_policy::reference);
          // Keywords are applied in the order given, so a later words overwrites an earlier x.
          if (k != "x" && k != "y" && k != "t" && k != "sonar" && k != "ir" && k != "words") {
            throw py::type_error("RobotState() got an unexpected keyword argument '" + k + "'");
          }
          py::setattr(self, k.c_str(), item.second);
        }
        return s;
      }),
           "RobotState(**fields): all words 0, then x, y, t, sonar, ir or words as given.")
      .def("__len__", [](const RobotState &) { return kWords; })
      .def("__getitem__", [](const RobotState &s, int i) { return s.word[wordIndex(i)]; })
      .def("__setitem__",
           [](RobotState &s, int i, long long v) {
             // Resolved first so that an error names the real word: a value too large for
             // state[-1] is reported as word 36.
             int w = wordIndex(i);
             s.word[w] = wordValue(v, "word " + std::to_string(w));
           })
      .def_property(
          "words", [](const RobotState &s) { return std::vector<int32_t>(s.word, s.word + kWords); },
          [](RobotState &s, const std::vector<long long> &v) {
            if (v.size() != kWords) throw py::value_error("words: 37 words");
            for (int i = 0; i < kWords; ++i) {
              s.word[i] = wordValue(v[static_cast<size_t>(i)], "word " + std::to_string(i));
            }
          },
          "All 37 words as a list.")
      .def_property(
          "x", [](const RobotState &s) { return s.word[kPosX]; },
          [](RobotState &s, long long v) { s.word[kPosX] = wordValue(v, "x"); }, "Position X (word 34).")
      .def_property(
          "y", [](const RobotState &s) { return s.word[kPosX + 1]; },
          [](RobotState &s, long long v) { s.word[kPosX + 1] = wordValue(v, "y"); },
          "Position Y (word 35).")
      .def_property(
          "t", [](const RobotState &s) { return s.word[kPosX + 2]; },
          [](RobotState &s, long long v) { s.word[kPosX + 2] = wordValue(v, "t"); },
          "Position T (word 36).")
      .def_property(
          "sonar", [](const RobotState &s) { return row(s, kSonarBase); },
          [](RobotState &s, const std::vector<long long> &v) { setRow(s, kSonarBase, v, "sonar"); },
          "The sixteen sonar readings (words 17 to 32).")
      .def_property(
          "ir", [](const RobotState &s) { return row(s, kIrBase); },
          [](RobotState &s, const std::vector<long long> &v) { setRow(s, kIrBase, v, "ir"); },
          "The sixteen infrared readings (words 1 to 16).")
      .def("__eq__", [](const RobotState &a, const RobotState &b) {
        // Compares all 37 words, including 0 and 33, which the repr and the named views leave out.
        for (int i = 0; i < kWords; ++i) {
          if (a.word[i] != b.word[i]) return false;
        }
        return true;
      })
      .def("__repr__", [](const RobotState &s) {
        return "RobotState(x=" + std::to_string(s.word[kPosX]) +
               ", y=" + std::to_string(s.word[kPosX + 1]) +
               ", t=" + std::to_string(s.word[kPosX + 2]) + ", ...)";
      });

  m.def("pos_line", &posLine, py::arg("state"),
        "The line displayPos prints: 'X:<x>,Y:<y>,T:<t>\\n'.");
  // The number printed is the reading's, not the word's: SN0 shows word 17 and SN15 word 32.
  m.def(
      "sonars_line", [](const RobotState &s) { return rowLine(s, "SN%d:%ld, ", kSonarBase); },
      py::arg("state"), "The line displaySonars prints: 'SN0:<v>, ' ... 'SN15:<v>, ' and a newline.");
  m.def(
      "irs_line", [](const RobotState &s) { return rowLine(s, "IR%d:%ld, ", kIrBase); },
      py::arg("state"), "The line displayIRs prints: 'IR0:<v>, ' ... 'IR15:<v>, ' and a newline.");
  m.def(
      "display_pos_stdout", [](const RobotState &s) { printThroughLibrary(s, displayPos); },
      py::arg("state"));
  m.def(
      "display_sonars_stdout", [](const RobotState &s) { printThroughLibrary(s, displaySonars); },
      py::arg("state"));
  m.def(
      "display_irs_stdout", [](const RobotState &s) { printThroughLibrary(s, displayIRs); },
      py::arg("state"));
}

}  // namespace rlpy
