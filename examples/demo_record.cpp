// Callbacks of the demo host: print, count, record.
#include "demo_record.h"

#include <stdarg.h>
#include <stdio.h>

#include "bitport.h"
#include "drivelink.h"
#include "echoes.h"
#include "hostloop.h"
#include "housekeep.h"
#include "padreader.h"

namespace demo {
namespace {

using host::DeviceIndex;

// Prints one received packet and counts it as arrived.
__attribute__((format(printf, 6, 7))) void got(TalonRobot *r, DeviceIndex dev, uint8_t opcode,
                                               uint8_t tag, bool report, const char *format, ...) {
  Demo &d = of(r);
  char text[400];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  printf("   <- %s %s\n", kDeviceName[dev], text);
  d.arrived[{dev, opcode}]++;
  if (report) {
    d.reports++;
  } else {
    d.replies++;
    if (tag != d.lastTag) d.tagMismatches++;
  }
}

void sonarReadings(TalonRobot *r, int32_t count, const uint8_t *bytes, const uint16_t *values) {
  printf("        readings:");
  for (int32_t i = 0; i < count; ++i) {
    printf(" %u:%u", bytes[i], values[i]);
    // This host keeps sonar k in word 17 + k of its robot state.
    if (bytes[i] < 16) of(r).state.word[17 + bytes[i]] = values[i];
  }
  printf("\n");
}

}  // namespace

void listen(TalonRobot *robot) {
  TalonMotion *m = robot->motion;
  m->onGetSystemRpl = [](TalonRobot *r, int32_t rv, uint8_t tag, int32_t ts, uint8_t v, int32_t a,
                         int32_t b, int32_t c, int32_t e) {
    got(r, host::kMotion, 0, tag, false,
        "getSystemRpl retval=%d timeStamp=%d value=%u first=%d second=%d third=%d fourth=%d", rv,
        ts, v, a, b, c, e);
    return rv;
  };
  m->onGetModelRpl = [](TalonRobot *r, int32_t rv, uint8_t tag, int32_t ts, uint8_t v, int32_t a,
                        int32_t b, int32_t c, int32_t e) {
    got(r, host::kMotion, 1, tag, false,
        "getModelRpl retval=%d timeStamp=%d value=%u first=%d second=%d third=%d fourth=%d", rv, ts,
        v, a, b, c, e);
    return rv;
  };
  m->onGetTargetRpl = [](TalonRobot *r, int32_t rv, uint8_t tag, int32_t ts, uint8_t v, int32_t a,
                         int32_t b, int32_t c, int32_t e) {
    got(r, host::kMotion, 2, tag, false,
        "getTargetRpl retval=%d timeStamp=%d value=%u first=%d second=%d third=%d fourth=%d", rv,
        ts, v, a, b, c, e);
    // This host takes the target the controller holds as its position.
    of(r).state.word[34] = a;
    of(r).state.word[35] = b;
    of(r).state.word[36] = c;
    return rv;
  };
  m->onSetDirRpl = [](TalonRobot *r, int32_t rv, uint8_t tag, int32_t ts, uint8_t v) {
    got(r, host::kMotion, 7, tag, false, "setDirRpl retval=%d timeStamp=%d value=%u", rv, ts, v);
    return rv;
  };
  m->onSetDefaultsRpl = [](TalonRobot *r, int32_t rv, uint8_t tag, int32_t ts) {
    got(r, host::kMotion, 10, tag, false, "setDefaultsRpl retval=%d timeStamp=%d", rv, ts);
    return rv;
  };
  m->onBrakeSetRpl = [](TalonRobot *r, int32_t rv, uint8_t tag, int32_t ts) {
    got(r, host::kMotion, 11, tag, false, "brakeSetRpl retval=%d timeStamp=%d", rv, ts);
    return rv;
  };
  m->onBrakeReleaseRpl = [](TalonRobot *r, int32_t rv, uint8_t tag, int32_t ts) {
    got(r, host::kMotion, 12, tag, false, "brakeReleaseRpl retval=%d timeStamp=%d", rv, ts);
    return rv;
  };
  m->onSetSystemRptRpl = [](TalonRobot *r, int32_t rv, uint8_t tag, int32_t ts) {
    got(r, host::kMotion, 34, tag, false, "setSystemRptRpl retval=%d timeStamp=%d", rv, ts);
    return rv;
  };
  m->onSystemRpt = [](TalonRobot *r, uint8_t tag, int32_t ts, uint8_t v, int32_t a, int32_t b,
                      int32_t c, int32_t e) {
    got(r, host::kMotion, 33, tag, true,
        "systemRpt timeStamp=%d value=%u first=%d second=%d third=%d fourth=%d", ts, v, a, b, c, e);
    return 0;
  };
  // The setPos reply has no decoder of its own: it comes here.
  m->onOtherOpcode = [](TalonRobot *r, uint8_t tag, uint8_t len, const uint8_t *, uint8_t op) {
    got(r, host::kMotion, op, tag, false, "opcode %u (no decoder: onOtherOpcode) length=%u", op,
        len);
    return 0;
  };

  TalonDio *d = robot->dio;
  d->onUpdateRpl = [](TalonRobot *r, int32_t rv, uint8_t tag, int32_t ts, int32_t v) {
    got(r, host::kDio, 2, tag, false, "updateRpl retval=%d timeStamp=%d value=0x%08X", rv, ts,
        static_cast<unsigned>(v));
    // This host's sixteen infrared detectors are digital inputs 0 to 15.
    for (int k = 0; k < 16; ++k) of(r).state.word[1 + k] = (static_cast<uint32_t>(v) >> k) & 1;
    return rv;
  };
  d->onRptRpl = [](TalonRobot *r, int32_t rv, uint8_t tag, int32_t ts) {
    got(r, host::kDio, 0, tag, false, "rptRpl retval=%d timeStamp=%d", rv, ts);
    return rv;
  };
  d->onSetRpl = [](TalonRobot *r, int32_t rv, uint8_t tag, int32_t ts) {
    got(r, host::kDio, 4, tag, false, "setRpl retval=%d timeStamp=%d", rv, ts);
    return rv;
  };
  d->onRpt = [](TalonRobot *r, uint8_t tag, int32_t ts, uint8_t a, uint8_t b, uint8_t c) {
    got(r, host::kDio, 1, tag, true, "rpt timeStamp=%d first=0x%02X second=0x%02X third=0x%02X", ts,
        a, b, c);
    return 0;
  };
  d->onUpdate = [](TalonRobot *r, uint8_t tag, int32_t ts, uint8_t a, uint8_t b, uint8_t c) {
    got(r, host::kDio, 3, tag, true, "update timeStamp=%d first=0x%02X second=0x%02X third=0x%02X",
        ts, a, b, c);
    return 0;
  };

  TalonSonar *s = robot->sonar;
  s->onRptRpl = [](TalonRobot *r, int32_t rv, uint8_t tag, int32_t ts) {
    got(r, host::kSonar, 0, tag, false, "rptRpl retval=%d timeStamp=%d", rv, ts);
    return rv;
  };
  s->onUpdateRpl = [](TalonRobot *r, int32_t rv, uint8_t tag, int32_t ts, int32_t n,
                      const uint8_t *b, const uint16_t *v) {
    got(r, host::kSonar, 1, tag, false, "updateRpl retval=%d timeStamp=%d count=%d", rv, ts, n);
    sonarReadings(r, n, b, v);
    return rv;
  };
  s->onSonarRpt = [](TalonRobot *r, uint8_t tag, int32_t ts, int32_t n, const uint8_t *b,
                     const uint16_t *v) {
    got(r, host::kSonar, 2, tag, true, "sonarRpt timeStamp=%d count=%d", ts, n);
    sonarReadings(r, n, b, v);
    return 0;
  };

  TalonSystem *y = robot->system;
  y->onLcdDumpRpl = [](TalonRobot *r, int32_t, uint8_t tag, int32_t ts, uint8_t v, uint8_t n,
                       const char *text) {
    got(r, host::kSystem, 0, tag, false, "lcdDumpRpl timeStamp=%d value=%u count=%u text=\"%.*s\"",
        ts, v, n, n, text);
    return 0;
  };
  y->onStatusRpl = [](TalonRobot *r, int32_t, uint8_t tag, int32_t ts, int32_t v, uint8_t b) {
    got(r, host::kSystem, 1, tag, false, "statusRpl timeStamp=%d value=%d byteValue=%u", ts, v, b);
    return 0;
  };

  robot->joystick->onStateRpl = [](TalonRobot *r, int32_t, uint8_t tag, int32_t ts, int32_t a,
                                   int32_t b, uint8_t v) {
    got(r, host::kJoystick, 0, tag, false, "stateRpl timeStamp=%d first=%d second=%d value=0x%02X",
        ts, a, b, v);
    return 0;
  };
}

}  // namespace demo
