/*
 * Collects the layout and constants of the driver's serial records into one map from text to
 * number, so they can be compared where the driver's headers cannot be included. Bit fields and
 * sizes are entered by hand, while plain fields and constants come from the shared lists through
 * two short-lived macros. The keys are the contract: the other side must spell them identically.
 */
#include "tests/support/driver_records.h"

#include <cstddef>

#include "serial/comm_records.h"
#include "serial/serial_ioctl.h"
#include "tests/support/comm_record_names.h"

namespace zan::test {

std::map<std::string, std::uint32_t> driverRecordFacts() {
    std::map<std::string, std::uint32_t> f;
#define FIELD(record, field) f[#record "." #field] = offsetof(record, field)
    f["sizeof DCB"] = sizeof(DCB);
    // The bit fields have no offset of their own, so the word holding them is located here and
    // each one is given as a mask within it.
    f["DCB flag word"] = offsetof(DCB, Flags);
    f["DCB.fBinary bits"] = DCB_fBinary;
    f["DCB.fParity bits"] = DCB_fParity;
    f["DCB.fOutxCtsFlow bits"] = DCB_fOutxCtsFlow;
    f["DCB.fOutxDsrFlow bits"] = DCB_fOutxDsrFlow;
    f["DCB.fDtrControl bits"] = DCB_fDtrControlMask;
    f["DCB.fDsrSensitivity bits"] = DCB_fDsrSensitivity;
    f["DCB.fTXContinueOnXoff bits"] = DCB_fTXContinueOnXoff;
    f["DCB.fOutX bits"] = DCB_fOutX;
    f["DCB.fInX bits"] = DCB_fInX;
    f["DCB.fErrorChar bits"] = DCB_fErrorChar;
    f["DCB.fNull bits"] = DCB_fNull;
    f["DCB.fRtsControl bits"] = DCB_fRtsControlMask;
    f["DCB.fAbortOnError bits"] = DCB_fAbortOnError;
    f["DCB.fDummy2 bits"] = DCB_fDummy2Mask;

    f["sizeof COMMTIMEOUTS"] = sizeof(COMMTIMEOUTS);

    f["sizeof COMSTAT"] = sizeof(COMSTAT);
    f["COMSTAT flag word"] = offsetof(COMSTAT, Flags);
    f["COMSTAT.fCtsHold bits"] = COMSTAT_fCtsHold;
    f["COMSTAT.fDsrHold bits"] = COMSTAT_fDsrHold;
    f["COMSTAT.fRlsdHold bits"] = COMSTAT_fRlsdHold;
    f["COMSTAT.fXoffHold bits"] = COMSTAT_fXoffHold;
    f["COMSTAT.fXoffSent bits"] = COMSTAT_fXoffSent;
    f["COMSTAT.fEof bits"] = COMSTAT_fEof;
    f["COMSTAT.fTxim bits"] = COMSTAT_fTxim;
    f["comm status size"] = SERIAL_COMM_STATUS_SIZE;

    f["sizeof COMMPROP"] = sizeof(COMMPROP);
    // FIELD must still be defined here, as the list expands it only at this point.
    ZAN_COMM_RECORD_FIELDS(FIELD)
#undef FIELD

#define VALUE(name) f[#name] = name
    ZAN_COMM_PUBLISHED_VALUES(VALUE)
#undef VALUE
    return f;
}

}  // namespace zan::test
