// Recording callbacks for the end-to-end suites.
#include "host_recorder.h"

#include <stdio.h>

#include <initializer_list>

#include "bitport.h"
#include "drivelink.h"
#include "echoes.h"
#include "housekeep.h"
#include "padreader.h"

namespace testsupport {

namespace {

int32_t note(TalonRobot *r, const char *name, std::initializer_list<long long> args,
             const std::string &tail = "") {
  auto *rec = static_cast<HostRecorder *>(r->host);
  rec->calls++;
  if (!rec->keep) return 0;
  std::string line = name;
  for (long long a : args) line += " " + std::to_string(a);
  if (!tail.empty()) line += " " + tail;
  rec->events.push_back(line);
  return 0;
}

std::string hex(const uint8_t *p, int n) {
  std::string out = "[";
  char b[4];
  for (int i = 0; i < n; ++i) {
    snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
    out += b;
  }
  return out + "]";
}

std::string readings(int32_t count, const uint8_t *bytes, const uint16_t *values) {
  std::string out = "[";
  for (int32_t k = 0; k < count; ++k) {
    if (k) out += " ";
    out += std::to_string(bytes[k]) + ":" + std::to_string(values[k]);
  }
  return out + "]";
}

#define STATE_RPL(fn, name)                                                                     \
  int32_t fn(TalonRobot *r, int32_t rv, uint8_t t, int32_t ts, uint8_t v, int32_t a, int32_t b, \
             int32_t c, int32_t d) {                                                            \
    return note(r, name, {rv, t, ts, v, a, b, c, d});                                           \
  }
STATE_RPL(getSystem, "motion.getSystem")
STATE_RPL(getModel, "motion.getModel")
STATE_RPL(getTarget, "motion.getTarget")
#undef STATE_RPL

#define STAMP_RPL(fn, name)                                      \
  int32_t fn(TalonRobot *r, int32_t rv, uint8_t t, int32_t ts) { \
    return note(r, name, {rv, t, ts});                           \
  }
STAMP_RPL(setDefaults, "motion.setDefaults")
STAMP_RPL(brakeSet, "motion.brakeSet")
STAMP_RPL(brakeRelease, "motion.brakeRelease")
STAMP_RPL(setSystemRpt, "motion.setSystemRpt")
STAMP_RPL(dioRptRpl, "dio.rpt")
STAMP_RPL(dioSetRpl, "dio.set")
STAMP_RPL(sonarRptRpl, "sonar.rpt")
#undef STAMP_RPL

#define OTHER(fn, name)                                                             \
  int32_t fn(TalonRobot *r, uint8_t t, uint8_t len, const uint8_t *p, uint8_t op) { \
    return note(r, name, {t, len, op}, hex(p, len));                                \
  }
OTHER(motionOther, "motion.other")
OTHER(dioOther, "dio.other")
OTHER(sonarOther, "sonar.other")
OTHER(systemOther, "system.other")
OTHER(joystickOther, "joystick.other")
#undef OTHER

#define BITS_RPT(fn, name)                                                            \
  int32_t fn(TalonRobot *r, uint8_t t, int32_t ts, uint8_t a, uint8_t b, uint8_t c) { \
    return note(r, name, {t, ts, a, b, c});                                           \
  }
BITS_RPT(dioRpt, "dio.report")
BITS_RPT(dioUpdate, "dio.updateReport")
#undef BITS_RPT

int32_t setDir(TalonRobot *r, int32_t rv, uint8_t t, int32_t ts, uint8_t v) {
  return note(r, "motion.setDir", {rv, t, ts, v});
}
int32_t systemRpt(TalonRobot *r, uint8_t t, int32_t ts, uint8_t v, int32_t a, int32_t b, int32_t c,
                  int32_t d) {
  return note(r, "motion.systemReport", {t, ts, v, a, b, c, d});
}
int32_t dioUpdateRpl(TalonRobot *r, int32_t rv, uint8_t t, int32_t ts, int32_t value) {
  return note(r, "dio.update", {rv, t, ts, value});
}
int32_t sonarUpdate(TalonRobot *r, int32_t rv, uint8_t t, int32_t ts, int32_t n, const uint8_t *b,
                    const uint16_t *v) {
  return note(r, "sonar.update", {rv, t, ts, n}, readings(n, b, v));
}
int32_t sonarRpt(TalonRobot *r, uint8_t t, int32_t ts, int32_t n, const uint8_t *b,
                 const uint16_t *v) {
  return note(r, "sonar.report", {t, ts, n}, readings(n, b, v));
}
int32_t lcdDump(TalonRobot *r, int32_t rv, uint8_t t, int32_t ts, uint8_t v, uint8_t n,
                const char *text) {
  return note(r, "system.lcd", {rv, t, ts, v, n}, std::string(text, n));
}
int32_t status(TalonRobot *r, int32_t rv, uint8_t t, int32_t ts, int32_t value, uint8_t b) {
  return note(r, "system.status", {rv, t, ts, value, b});
}
int32_t joystickState(TalonRobot *r, int32_t rv, uint8_t t, int32_t ts, int32_t a, int32_t b,
                      uint8_t v) {
  return note(r, "joystick.state", {rv, t, ts, a, b, v});
}

}  // namespace

void recordAllCallbacks(TalonRobot *robot, HostRecorder *rec) {
  robot->host = rec;
  TalonMotion *m = robot->motion;
  m->onGetSystemRpl = getSystem;
  m->onGetModelRpl = getModel;
  m->onGetTargetRpl = getTarget;
  m->onSetDirRpl = setDir;
  m->onSetDefaultsRpl = setDefaults;
  m->onBrakeSetRpl = brakeSet;
  m->onBrakeReleaseRpl = brakeRelease;
  m->onSetSystemRptRpl = setSystemRpt;
  m->onOtherOpcode = motionOther;
  m->onSystemRpt = systemRpt;
  TalonDio *d = robot->dio;
  d->onUpdateRpl = dioUpdateRpl;
  d->onRptRpl = dioRptRpl;
  d->onSetRpl = dioSetRpl;
  d->onOtherOpcode = dioOther;
  d->onUpdate = dioUpdate;
  d->onRpt = dioRpt;
  TalonSonar *s = robot->sonar;
  s->onUpdateRpl = sonarUpdate;
  s->onRptRpl = sonarRptRpl;
  s->onOtherOpcode = sonarOther;
  s->onSonarRpt = sonarRpt;
  TalonSystem *y = robot->system;
  y->onLcdDumpRpl = lcdDump;
  y->onStatusRpl = status;
  y->onOtherOpcode = systemOther;
  TalonJoystick *j = robot->joystick;
  j->onStateRpl = joystickState;
  j->onOtherOpcode = joystickOther;
}

}  // namespace testsupport
