/*
 * Translates permission flags between the library's own bit layout and POSIX mode bits, and dumps
 * them as tagged text. One table drives the dump and both translations, so they agree on which
 * flag matches which mode bit.
 */
#include "TSFilePermissions.h"

#include <sys/stat.h>

namespace {

// A row ties a library bit to its POSIX bit. Leaving a row out would drop that permission from the
// translations and the dump alike.
struct FlagBit {
    const char* name;
    std::uint32_t flag;
    mode_t modeBit;
};

// In dump order.
constexpr FlagBit kFlagBits[] = {
    {"userWrite", 0x100, S_IWUSR},   {"groupWrite", 0x80, S_IWGRP},  {"allWrite", 0x40, S_IWOTH},
    {"userRead", 0x20, S_IRUSR},     {"groupRead", 0x10, S_IRGRP},   {"allRead", 0x08, S_IROTH},
    {"userExecute", 0x04, S_IXUSR},  {"groupExecute", 0x02, S_IXGRP}, {"allExecute", 0x01, S_IXOTH},
};

} // namespace

void TSFilePermissions::setWritePermissions(bool user, bool group, bool all)
{
    setUserWrite(user);
    setGroupWrite(group);
    setAllWrite(all);
}

void TSFilePermissions::setReadPermissions(bool user, bool group, bool all)
{
    setUserRead(user);
    setGroupRead(group);
    setAllRead(all);
}

void TSFilePermissions::setExecutePermissions(bool user, bool group, bool all)
{
    setUserExecute(user);
    setGroupExecute(group);
    setAllExecute(all);
}

mode_t TSFilePermissions::mode() const
{
    mode_t m = 0;
    for (const FlagBit& f : kFlagBits) {
        if (flags & f.flag)
            m |= f.modeBit;
    }
    return m;
}

// Mode 0640 sets 0x100, 0x20 and 0x10, giving flags 0x130; mode() turns these back into 0640.
TSFilePermissions TSFilePermissions::fromMode(mode_t mode)
{
    TSFilePermissions p;
    for (const FlagBit& f : kFlagBits) {
        if (mode & f.modeBit)
            p.flags |= f.flag;
    }
    return p;
}

std::ostream& operator<<(std::ostream& out, const TSFilePermissions& p)
{
    out << "<TSFilePermissions>";
    for (const FlagBit& f : kFlagBits)
        out << '<' << f.name << '>' << ((p.flags & f.flag) ? 1 : 0) << "</" << f.name << '>';
    out << "</TSFilePermissions>";
    return out;
}
