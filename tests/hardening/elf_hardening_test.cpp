// The shipped programs and libraries carry the hardening of an optimised
// build, read from their own ELF headers: position-independent executables,
// RELRO with immediate binding, the stack protector and fortified libc calls.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

struct elf_facts {
    bool ok = false;
    uint16_t type = 0;
    bool interp = false, relro = false, bind_now = false, pie_flag = false;
    std::set<std::string> imports;  // undefined dynamic symbols
};

template <typename T>
bool read_at(const std::vector<char>& f, uint64_t off, T& out) {
    if (off > f.size() || sizeof(T) > f.size() - off) return false;
    std::memcpy(&out, f.data() + off, sizeof(T));
    return true;
}

elf_facts read_elf(const std::string& path) {
    elf_facts r;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Elf64_Ehdr eh;
    if (!read_at(f, 0, eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
        return r;
    r.type = eh.e_type;
    Elf64_Phdr dyn{};
    bool have_dyn = false;
    for (unsigned i = 0; i < eh.e_phnum; i++) {
        Elf64_Phdr ph;
        if (!read_at(f, eh.e_phoff + uint64_t(i) * eh.e_phentsize, ph)) return r;
        if (ph.p_type == PT_INTERP) r.interp = true;
        if (ph.p_type == PT_GNU_RELRO) r.relro = true;
        if (ph.p_type == PT_DYNAMIC) dyn = ph, have_dyn = true;
    }
    if (have_dyn) {
        for (uint64_t off = dyn.p_offset; off + sizeof(Elf64_Dyn) <= dyn.p_offset + dyn.p_filesz; off += sizeof(Elf64_Dyn)) {
            Elf64_Dyn d;
            if (!read_at(f, off, d) || d.d_tag == DT_NULL) break;
            if (d.d_tag == DT_BIND_NOW || (d.d_tag == DT_FLAGS && (d.d_un.d_val & DF_BIND_NOW))) r.bind_now = true;
            if (d.d_tag == DT_FLAGS_1 && (d.d_un.d_val & DF_1_NOW)) r.bind_now = true;
            if (d.d_tag == DT_FLAGS_1 && (d.d_un.d_val & DF_1_PIE)) r.pie_flag = true;
        }
    }
    // Imported names from the dynamic symbol table and its string table.
    for (unsigned i = 0; i < eh.e_shnum; i++) {
        Elf64_Shdr sh;
        if (!read_at(f, eh.e_shoff + uint64_t(i) * eh.e_shentsize, sh)) return r;
        if (sh.sh_type != SHT_DYNSYM || sh.sh_entsize != sizeof(Elf64_Sym)) continue;
        Elf64_Shdr strs;
        if (!read_at(f, eh.e_shoff + uint64_t(sh.sh_link) * eh.e_shentsize, strs)) return r;
        for (uint64_t off = sh.sh_offset; off + sizeof(Elf64_Sym) <= sh.sh_offset + sh.sh_size; off += sizeof(Elf64_Sym)) {
            Elf64_Sym s;
            if (!read_at(f, off, s) || s.st_shndx != SHN_UNDEF || s.st_name >= strs.sh_size) continue;
            const char* name = f.data() + strs.sh_offset + s.st_name;
            size_t max = strs.sh_size - s.st_name;
            r.imports.insert(std::string(name, strnlen(name, max)));
        }
    }
    r.ok = true;
    return r;
}

bool any_fortified(const std::set<std::string>& imports) {
    for (const auto& s : imports)
        if (s.size() > 6 && s.rfind("__", 0) == 0 && s.compare(s.size() - 4, 4, "_chk") == 0 && s != "__stack_chk_fail")
            return true;
    return false;
}

struct shipped {
    const char* file;
    bool executable;
    bool calls_fortifiable;  // libkvcalls makes no call that fortify checks
};
const shipped files[] = {{"kv", true, true},     {"kvkey", true, true},          {"kvsftp", true, true},
                         {"kvauth", true, true}, {"libkvpsftp.so", false, true}, {"libkvcalls.so", false, false}};

TEST(Hardening, ShippedFilesCarryTheHardenedBuild) {
    if (!KV_HARDENED) GTEST_SKIP() << "not a hardened build (Debug or sanitizer build)";
    for (const shipped& s : files) {
        std::string path = std::string(KV_BIN_DIR) + "/" + s.file;
        if (!std::ifstream(path)) continue;  // kvauth needs GTK
        SCOPED_TRACE(s.file);
        elf_facts e = read_elf(path);
        ASSERT_TRUE(e.ok);
        EXPECT_EQ(e.type, ET_DYN) << "not position-independent";
        if (s.executable) {
            EXPECT_TRUE(e.interp);
            EXPECT_TRUE(e.pie_flag) << "executable not linked as PIE";
        }
        EXPECT_TRUE(e.relro) << "no RELRO segment";
        EXPECT_TRUE(e.bind_now) << "lazy binding";
        EXPECT_TRUE(e.imports.count("__stack_chk_fail")) << "no stack protector";
        if (s.calls_fortifiable) {
            EXPECT_TRUE(any_fortified(e.imports)) << "no fortified libc call";
        }
    }
}

// The reader itself, on a file that is not ELF and one cut short.
TEST(Hardening, ReaderRefusesWhatIsNotElf) {
    std::string path = testing::TempDir() + "/not-elf";
    std::ofstream(path) << "\x7f" "ELF but not really";
    EXPECT_FALSE(read_elf(path).ok);
    std::ofstream(path) << "plain text";
    EXPECT_FALSE(read_elf(path).ok);
}

}  // namespace
