// A temporary camera tree for parameter-library tests: <tmp>/a/b/ stands for the program
// directory, so the codec directory "../../conf/codec/" is <tmp>/conf/codec/, and the set lock
// lives in <tmp>. The library is pointed there for the test's life and back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tq7_param.h"

class ParamTree {
public:
    ParamTree()
    {
        char tmpl[] = "/tmp/tq7param_XXXXXX";
        char *dir = mkdtemp(tmpl);
        EXPECT_NE(dir, nullptr);
        root_ = dir != nullptr ? dir : "/tmp/tq7param_fallback";
        std::filesystem::create_directories(root_ + "/a/b");
        std::filesystem::create_directories(codec_dir());
        jt_para_set_program_dir((root_ + "/a/b/").c_str());
        jt_para_set_set_lock_path(set_lock().c_str());
    }
    ~ParamTree()
    {
        jt_para_set_program_dir(nullptr);
        jt_para_set_set_lock_path(nullptr);
        jt_para_set_lock_poll_hook(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    ParamTree(const ParamTree &) = delete;
    ParamTree &operator=(const ParamTree &) = delete;

    const std::string &root() const { return root_; }
    std::string codec_dir() const { return root_ + "/conf/codec/"; }
    std::string set_lock() const { return root_ + "/avset_flock"; }

    // Writes a parameter file into the codec directory; returns its plain name.
    std::string write(const std::string &name, const std::string &text) const
    {
        std::ofstream(codec_dir() + name, std::ios::binary) << text;
        return name;
    }
    // Copies a fixture from codecif/tests/fixtures into the codec directory.
    std::string fixture(const std::string &name) const
    {
        std::filesystem::copy_file(std::string(QC_SOURCE_DIR) + "/codecif/tests/fixtures/" + name, codec_dir() + name,
                                   std::filesystem::copy_options::overwrite_existing);
        return name;
    }
    std::string read(const std::string &path) const
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string root_;
};
