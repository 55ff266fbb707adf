// The settings reader and writer: any file is either refused with a line number or read
// into a store; a store, changed as the settings commands change it, is written and read
// back as the same store, and writing it again gives the same file.
#include "fuzz_support.h"

#include "settings/ini_store.h"
#include "settings/settings.h"

#include <QFile>

namespace {

using vesk::IniStore;

[[noreturn]] void fail(const char* what, const QString& detail)
{
    std::fprintf(stderr, "settings round trip: %s\n%s\n", what, detail.toUtf8().constData());
    std::abort();
}

QString dump(const IniStore& s)
{
    QString out;
    for (const auto& sec : s.sections()) {
        out += QStringLiteral("[%1]\n").arg(sec.name);
        for (const auto& [k, v] : sec.keys)
            out += QStringLiteral("  <%1> = <%2>\n").arg(k, v);
    }
    return out;
}

bool same(const IniStore& a, const IniStore& b)
{
    const auto& x = a.sections();
    const auto& y = b.sections();
    if (x.size() != y.size())
        return false;
    for (qsizetype i = 0; i < x.size(); ++i)
        if (x[i].name != y[i].name || x[i].keys != y[i].keys)
            return false;
    return true;
}

// What the writers store: one line of text, without surrounding blanks (the reader trims
// values) and without control characters.
bool storable(const QString& v)
{
    if (v != v.trimmed())
        return false;
    for (QChar c : v)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F || c.category() == QChar::Separator_Line
            || c.category() == QChar::Separator_Paragraph || c.category() == QChar::Other_Control)
            return false;
    return true;
}

const QStringList& sections()
{
    static const QStringList s = [] {
        QStringList l{QStringLiteral("general"), QStringLiteral("quarvv")};
        for (int i = 0; i < vesk::max_item; ++i)
            l << vesk::item_section(i);
        return l;
    }();
    return s;
}

const QStringList& keys()
{
    static const QStringList k{"baudrate", "parity", "flowcontrol", "chip_select", "flash_pin", "fw_name",
                               "offset", "length", "keep_data", "reset_dev", "save_log", "factory_mode",
                               "keep_wifi_cal", "verification", "download_mode", "chip_erase", "active", "port"};
    return k;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::ensure_app();
    return 0;
}

// Input: the file's bytes, then after a NUL any number of edits (section byte, key byte,
// value as a length-prefixed string).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::enter_private_folder();
    fuzz::Input in(data, size);
    const QByteArray file_bytes = in.until_nul();
    const QString path = vesk::settings_file_name;
    QFile::remove(path);
    fuzz::write_file(path, file_bytes);

    const vesk::IniFileResult first = vesk::load_ini_file(path);
    if (first.status != vesk::IniFileResult::Status::Ok) {
        if (first.error.isEmpty())
            fail("a refused file without a reason", QString::fromUtf8(file_bytes));
        return 0;
    }

    IniStore store = first.store;
    while (!in.empty()) {
        const QString section = sections().value(in.byte() % sections().size());
        const QString key = keys().value(in.byte() % keys().size());
        const QString value = QString::fromUtf8(in.chunk());
        if (storable(value))
            store.set(section, key, value);
    }

    QString error;
    if (!vesk::save_ini_file(store, path, &error))
        fail("cannot write the store", error);
    const QByteArray written = [&] {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    const vesk::IniFileResult again = vesk::load_ini_file(path);
    if (again.status != vesk::IniFileResult::Status::Ok)
        fail("the written file is refused", again.error + QStringLiteral("\n") + dump(store));
    if (!same(store, again.store))
        fail("the store read back differs", dump(store) + QStringLiteral("--- read back\n") + dump(again.store));
    if (again.store.serialize() != store.serialize())
        fail("writing the store again gives another file", QString::fromUtf8(written));
    return 0;
}
