// The application-facing declarations (sdk/include) against the driver's own records and
// values: every size, field offset, bit field and constant an application can name must be the
// one the driver reads and writes.
#include <gtest/gtest.h>
#include <pegdser.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "tests/support/comm_record_names.h"
#include "tests/support/driver_records.h"

namespace zan::test {
namespace {

using Facts = std::map<std::string, std::uint32_t>;

// The bits a bit field takes in its record's flag word: the field set to all ones in a zeroed
// record.
template <class Record>
std::uint32_t bitsOf(void (*setAllOnes)(Record&), std::size_t flagWord) {
    Record r;
    std::memset(&r, 0, sizeof r);
    setAllOnes(r);
    std::uint32_t word;
    std::memcpy(&word, reinterpret_cast<const char*>(&r) + flagWord, sizeof word);
    return word;
}

Facts applicationFacts() {
    Facts f;
#define FIELD(record, field) f[#record "." #field] = offsetof(record, field)
#define BITS(record, field, flagWord) \
    f[#record "." #field " bits"] = bitsOf<record>([](record& r) { --r.field; }, flagWord)
    f["sizeof DCB"] = sizeof(DCB);
    const std::size_t dcbFlags = offsetof(DCB, BaudRate) + sizeof(DWORD);
    f["DCB flag word"] = dcbFlags;
    BITS(DCB, fBinary, dcbFlags);
    BITS(DCB, fParity, dcbFlags);
    BITS(DCB, fOutxCtsFlow, dcbFlags);
    BITS(DCB, fOutxDsrFlow, dcbFlags);
    BITS(DCB, fDtrControl, dcbFlags);
    BITS(DCB, fDsrSensitivity, dcbFlags);
    BITS(DCB, fTXContinueOnXoff, dcbFlags);
    BITS(DCB, fOutX, dcbFlags);
    BITS(DCB, fInX, dcbFlags);
    BITS(DCB, fErrorChar, dcbFlags);
    BITS(DCB, fNull, dcbFlags);
    BITS(DCB, fRtsControl, dcbFlags);
    BITS(DCB, fAbortOnError, dcbFlags);
    BITS(DCB, fDummy2, dcbFlags);

    f["sizeof COMMTIMEOUTS"] = sizeof(COMMTIMEOUTS);

    f["sizeof COMSTAT"] = sizeof(COMSTAT);
    f["COMSTAT flag word"] = 0;
    BITS(COMSTAT, fCtsHold, 0);
    BITS(COMSTAT, fDsrHold, 0);
    BITS(COMSTAT, fRlsdHold, 0);
    BITS(COMSTAT, fXoffHold, 0);
    BITS(COMSTAT, fXoffSent, 0);
    BITS(COMSTAT, fEof, 0);
    BITS(COMSTAT, fTxim, 0);
    // ClearCommError's request carries the error word and then the COMSTAT.
    f["comm status size"] = sizeof(DWORD) + sizeof(COMSTAT);

    f["sizeof COMMPROP"] = sizeof(COMMPROP);
    ZAN_COMM_RECORD_FIELDS(FIELD)
#undef FIELD
#undef BITS

#define VALUE(name) f[#name] = static_cast<std::uint32_t>(name)
    ZAN_COMM_PUBLISHED_VALUES(VALUE)
#undef VALUE
    return f;
}

TEST(CommApiRecords, EveryRecordFieldAndValueIsTheDriversOwn) {
    Facts driver = driverRecordFacts();
    Facts application = applicationFacts();
    for (const auto& [name, value] : application) {
        auto it = driver.find(name);
        ASSERT_NE(it, driver.end()) << name << " is not published by the driver";
        EXPECT_EQ(value, it->second) << name;
    }
    // The driver publishes nothing an application could not name.
    for (const auto& [name, value] : driver) {
        EXPECT_TRUE(application.count(name)) << name << " is missing from <windows.h>";
    }
}

// The values the platform publishes for what the driver does not define itself.
TEST(CommApiRecords, ApplicationOnlyValuesAreThePlatforms) {
    EXPECT_EQ(GENERIC_READ, 0x80000000u);
    EXPECT_EQ(GENERIC_WRITE, 0x40000000u);
    EXPECT_EQ(OPEN_EXISTING, 3);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(INVALID_HANDLE_VALUE), 0xFFFFFFFFu);
    struct Escape {
        DWORD function;
        DWORD value;
    } escapes[] = {{SETXOFF, 1}, {SETXON, 2}, {SETRTS, 3},   {CLRRTS, 4},
                   {SETDTR, 5},  {CLRDTR, 6}, {SETBREAK, 8}, {CLRBREAK, 9}};
    for (const Escape& e : escapes) EXPECT_EQ(e.function, e.value);
    EXPECT_EQ(CE_RXOVER, 0x01);
    EXPECT_EQ(CE_BREAK, 0x10);
    EXPECT_EQ(sizeof(TEXT("COM2:")), 12u) << "wide texts are 16-bit";
}

}  // namespace
}  // namespace zan::test
