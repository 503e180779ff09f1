// Writes the seeds of fuzz_udf that no tool here makes: the test writer's images of every kind of
// partition (sparable with a spared packet, virtual in both table forms, metadata with its
// mirror), each as the records fuzz_udf reads: make_udf_seeds FOLDER (run by hand, from
// fuzz/make_udf_seeds.sh; the seeds are kept in the tree).
#include "tests/support/udf_image.h"

#include <cstdio>
#include <fstream>
#include <string>

namespace {

void write_records(const std::string& path, const std::string& image) {
    std::ofstream out(path, std::ios::binary);
    for (size_t lba = 0; lba * 2048 < image.size(); ++lba) {
        std::string sector = image.substr(lba * 2048, 2048);
        if (sector.find_first_not_of('\0') == std::string::npos) continue;
        char number[4] = {char(lba), char(lba >> 8), char(lba >> 16), char(lba >> 24)};
        out.write(number, 4);
        out.write(sector.data(), std::streamsize(sector.size()));
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_udf_seeds FOLDER\n");
        return 2;
    }
    std::vector<UdfItem> items;
    auto add = [&](UdfItem::Type type, const std::string& path, const std::string& data,
                   UdfForm form) {
        UdfItem it;
        it.type = type;
        it.path = path;
        it.data = data;
        it.form = form;
        items.push_back(it);
    };
    add(UdfItem::file, "a/short.txt", "short", UdfForm::short_ad);
    add(UdfItem::file, "a/b/chain.bin", std::string(3 * 2048 + 10, 'c'), UdfForm::chain);
    add(UdfItem::file, "embedded", "in the entry", UdfForm::embedded);
    add(UdfItem::file, "long", std::string(100, 'l'), UdfForm::long_ad);
    add(UdfItem::hard_link, "a/again", "long", UdfForm::short_ad);
    add(UdfItem::symlink, "link", "long", UdfForm::embedded);
    add(UdfItem::fifo, "fifo", "", UdfForm::short_ad);
    items[0].extended = true;
    const std::pair<const char*, UdfKind> kinds[] = {{"sparable", UdfKind::sparable},
                                                     {"virtual15", UdfKind::virtual15},
                                                     {"virtual20", UdfKind::virtual20},
                                                     {"metadata", UdfKind::metadata}};
    for (const auto& [name, kind] : kinds) {
        UdfImageOptions o;
        o.kind = kind;
        o.items = items;
        write_records(std::string(argv[1]) + "/writer_" + name + ".bin", udf_image(o).bytes);
    }
    return 0;
}
