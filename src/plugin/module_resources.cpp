// The module resources the host reads: type name, about text, help file,
// display name, mount usage text, the parameter descriptors, the properties
// dialog and its help tables, each as the bytes the host expects.
#include <cstring>
#include <string>

#include "plugin/plugin_abi.h"

namespace {

// Little-endian packing for the descriptor and dialog records.
struct packer {
    std::string b;
    packer& u16(uint16_t v) {
        b.push_back(char(v & 0xff));
        b.push_back(char(v >> 8));
        return *this;
    }
    // The low half goes first, so 0xFFFF03E8 becomes E8 03 FF FF.
    packer& u32(uint32_t v) { return u16(uint16_t(v & 0xffff)).u16(uint16_t(v >> 16)); }
    // Copies the closing zero too: the records carry no string lengths, so that byte alone marks
    // where the next field starts.
    packer& text(const char* s) {
        b.append(s, strlen(s) + 1);
        return *this;
    }
};

const char usage_text[] =
    "SFTP resource can be mounted as:kv mount sftp s:\\nfs [user@]host[:port][/[directory]][;option(s)] "
    "r|wOptions are:  host=                       - the name or ip addr of remote server.  port=[22]          "
    "           port on the server to connect to.  user=                       - the login user name  "
    "password=                   - the login password  directory=                  - the remote directory  "
    "keyfile=                    - the filename of the key for public                                key "
    "authentication  compression=[0]             - enables compression  timeout=[10]                - "
    "network timeout (s)";

// An array, not a pointer, because RES takes its sizeof: a pointer would put the size of an
// address in the table.
const char about_text[] =
    "kvpsftp - SSH File Transfer Protocol resources for the kv remote-drive host.\n"
    "Mounts a directory tree of an SSH server over SFTP (SSH-2, or SSH-1 for old servers).\n"
    "Free software; provided as is, without warranty of any kind.";

// Packs one parameter record: 12 bytes of fixed fields, the key, the format, then a 32-bit zero
// for a number or an empty string for text. The host record is 12 + 5 + 3 + 1 = 21 bytes, the
// compression record 12 + 12 + 3 + 4 = 31. The control number repeats an id from dialog_template,
// so change both together.
std::string descriptor(uint16_t control, uint16_t flags, uint32_t type, uint32_t max, const char* key,
                       const char* format, bool numeric) {
    packer p;
    p.u16(control).u16(flags).u32(type).u32(max).text(key).text(format);
    if (numeric) p.u32(0);
    else p.text("");
    return p.b;
}

std::string dialog_template() {
    // Frame, then the controls in order: {class, id, text, x, y, cx, cy}.
    struct control {
        const char* cls;
        uint16_t id;
        const char* text;
        uint16_t x, y, cx, cy;
    };
    static const control controls[] = {
        {"static", 0, "*Server:", 5, 123, 145, 10},
        {"entryfield", 1001, "", 7, 113, 141, 8},
        {"static", 0, "User name:", 160, 123, 120, 10},
        {"entryfield", 1002, "", 162, 113, 116, 8},
        {"static", 0, "Password", 5, 99, 275, 10},
        {"entryfield-unreadable", 1003, "", 7, 89, 116, 8},
        {"static", 0, "Remote directory", 5, 77, 275, 8},
        {"entryfield", 1007, "", 7, 67, 271, 8},
        {"static", 0, "The private key file:", 5, 53, 220, 10},
        {"entryfield", 1004, "", 7, 43, 216, 8},
        {"pushbutton", 1005, "Browse...", 233, 41, 50, 14},
        {"autocheckbox", 1006, "Compression", 5, 25, 140, 10},
        {"pushbutton", 2, "Cancel", 2, 2, 40, 14},
        {"pushbutton", 11, "<< Previous", 149, 2, 59, 14},
        {"defpushbutton", 1, "Done", 213, 2, 40, 14},
        {"helpbutton", 10, "Help", 258, 2, 40, 14},
        {"static", 0, "SSH File Transfer Protocol properties (* denotes a required field).", 5, 135, 290, 10},
    };
    packer p;
    // The last of these seven words is the number of controls that follow, 17 here, taken from the
    // table so that it stays in step.
    p.u16(850).u16(1000).u16(5).u16(5).u16(300).u16(150).u16(uint16_t(std::size(controls)));
    // Records vary in length with their two strings: the Cancel button takes 11 + 2 + 7 + 8 = 28
    // bytes.
    for (const control& c : controls) p.text(c.cls).u16(c.id).text(c.text).u16(c.x).u16(c.y).u16(c.cx).u16(c.cy);
    return p.b;
}

struct resource_bytes {
    std::string d1000 = descriptor(1001, 0x8000, 1, 1024, "host", "%s", false);
    std::string d1001 = descriptor(1002, 0, 1, 255, "user", "%s", false);
    std::string d1002 = descriptor(1003, 0, 1, 255, "password", "%s", false);
    // The keyfile record goes on past the common layout; 1005 is the id of the Browse button in
    // the dialog.
    std::string d1003 = [] {
        packer p;
        p.b = descriptor(1004, 0, 1, 255, "keyfile", "%s", false);
        p.text("$BROWSE_FILEO").u16(1005).text("*");
        return p.b;
    }();
    // Control numbers skip 1005, the Browse button, so from here the control is two above the
    // member's number, not one.
    std::string d1004 = descriptor(1006, 0x0001, 0, 1, "compression", "%d", true);
    std::string d1005 = descriptor(1007, 0, 1, 1024, "defaultdir", "%s", false);
    std::string d1006 = packer().u16(0).b;
    std::string r100 = packer().u16(1000).text("SSH File Transfer Protocol").b;
    std::string dialog = dialog_template();
    std::string help_table = packer().u16(1000).u32(0xFFFF03E8).u16(1000).u16(0).b;
    std::string help_subtable = packer().u16(2).u16(0).b;
};

// Built on the first call and not changed afterwards, so the addresses the table takes from these
// strings hold until static destruction.
const resource_bytes& bytes() {
    static const resource_bytes b;
    return b;
}

// The size counts a literal's closing zero: "SFTP" is listed with 5 bytes.
#define RES(type, id, s) {type, id, reinterpret_cast<const unsigned char*>(s), uint32_t(sizeof(s))}
// Here size() leaves out the terminator std::string keeps for itself, so d1006 is listed with 2
// bytes.
#define RES_STR(type, id, str) \
    {type, id, reinterpret_cast<const unsigned char*>(bytes().str.data()), uint32_t(bytes().str.size())}

}  // namespace

// The RES_STR entries call bytes(), so the table is filled during static initialisation; an
// initialiser that runs earlier would read zeros. New entries go before the last one, which ends
// the list.
extern "C" const kv_module_resource kvpsftp_module_resources[] = {
    RES(KV_RT_RCDATA, 1, "SFTP"),
    RES(KV_RT_RCDATA, 2, about_text),
    RES(KV_RT_RCDATA, 3, "kvpsftp.hlp"),
    RES_STR(KV_RT_RCDATA, 100, r100),
    RES(KV_RT_RCDATA, 300, usage_text),
    RES_STR(KV_RT_RCDATA, 1000, d1000),
    RES_STR(KV_RT_RCDATA, 1001, d1001),
    RES_STR(KV_RT_RCDATA, 1002, d1002),
    RES_STR(KV_RT_RCDATA, 1003, d1003),
    RES_STR(KV_RT_RCDATA, 1004, d1004),
    RES_STR(KV_RT_RCDATA, 1005, d1005),
    RES_STR(KV_RT_RCDATA, 1006, d1006),
    RES_STR(KV_RT_DIALOG, 1000, dialog),
    RES_STR(KV_RT_HELPTABLE, 1000, help_table),
    RES_STR(KV_RT_HELPSUBTABLE, 1000, help_subtable),
    {0, 0, nullptr, 0},
};
