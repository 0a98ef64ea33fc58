// Any bytes as an iCalendar file: reading never crashes or reads past the input; what
// it reads is written again and that text must read back with as many appointments.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/handset/ICal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    handset::ICalImport first;
    std::string why;
    if (!handset::ParseICalendar(text, &first, &why))
        return 0;
    const std::string written = handset::WriteICalendar(first.appointments);
    handset::ICalImport second;
    if (!handset::ParseICalendar(written, &second, &why))
        abort();  // our own output must read
    if (second.appointments.size() != first.appointments.size())
        abort();
    return 0;
}
