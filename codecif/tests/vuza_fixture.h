// Fixture of the analytics-family tests: the encoder fixture's camera tree and codec library,
// plus the analytics data directory, data files in the SvanaDataFileHeader container and
// parameter files of the three detectors.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "enc_fixture.h"
#include "jt_vuza.h"
#include "tq7vuza_fake.h"

// A data file: the 128-byte header (fourCC, dataSize at 84) and the payload. ulDataSize
// ~0u means the payload's own size.
inline std::string dat_bytes(const char* pcFourCC, const std::vector<uint8_t>& vPayload, uint32_t ulDataSize = ~0u)
{
    // Header bytes other than the fourCC and the size stay zero.
    std::string s(JT_VUZA_DAT_HEADER_SIZE, '\0');
    // Copies four characters without the terminator, so pcFourCC must have at least four.
    memcpy(&s[0], pcFourCC, 4);
    // A test can claim any size except 0xFFFFFFFF, which selects the real one.
    const uint32_t ul = ulDataSize == ~0u ? static_cast<uint32_t>(vPayload.size()) : ulDataSize;
    for (int i = 0; i < 4; ++i) {
        // Least significant byte first: 612 (0x264) is stored as 64 02 00 00.
        s[84 + i] = static_cast<char>(ul >> (8 * i));
    }
    s.append(vPayload.begin(), vPayload.end());
    return s;
}

// n bytes counting up from iFirst.
inline std::vector<uint8_t> ramp(size_t n, int iFirst = 1)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        // Wraps modulo 256: ramp(700, 5) reaches 255 at index 250 and goes on with 0.
        v[i] = static_cast<uint8_t>(iFirst + i);
    }
    return v;
}

// A VMSK payload: one area of three nodes.
inline std::vector<uint8_t> mask_payload(uint32_t ulAreas = 1, uint32_t ulNodes = 3)
{
    // Zeroed first, so the areas and nodes not set below are zero in the payload.
    TQ7_VAL_OD_CTRL_MASK st{};
    // The counts are stored as given and do not steer the filling: three nodes, (10,20), (20,40)
    // and (30,60), are always written, so ulNodes = 2 leaves the third in the bytes but uncounted.
    st.ulMaskAreaNum = ulAreas;
    st.astMaskArea[0].ulMaskNodeNum = ulNodes;
    for (int i = 0; i < 3; ++i) {
        st.astMaskArea[0].astMaskNode[i] = {10 * (i + 1), 20 * (i + 1)};
    }
    std::vector<uint8_t> v(sizeof(st));
    memcpy(v.data(), &st, sizeof(st));
    return v;
}

// Each test starts with a reset fake and an existing data directory, and must close its detectors
// and release their frames before it ends, or TearDown fails it.
class VuzaTest : public EncTest {
protected:
    explicit VuzaTest(const char* pcBackend) : EncTest(pcBackend) {}
    void SetUp() override
    {
        EncTest::SetUp();
        tq7vuza_fake_reset();
        // An ofstream creates no directories, so write_dat would otherwise write nothing.
        std::filesystem::create_directories(data_dir());
    }
    void TearDown() override
    {
        // Checked before the reset below, so that it cannot hide what the test left open.
        EXPECT_EQ(tq7vuza_fake_open_instances(), 0) << "every detector closed again";
        // Relies on the kind constants being consecutive from TQ7VUZA_FD to TQ7VUZA_TA.
        for (int k = TQ7VUZA_FD; k <= TQ7VUZA_TA; ++k) {
            EXPECT_EQ(tq7vuza_fake_outstanding(k), 0) << "kind " << k;
        }
        tq7vuza_fake_reset();
        EncTest::TearDown();
    }
    std::string data_dir() const { return m_tree.root() + "/conf/data/vuza/"; }
    std::string write_dat(const std::string& sName, const std::string& sBytes) const
    {
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before the name is returned. A file of the same name is replaced.
        std::ofstream(data_dir() + sName, std::ios::binary) << sBytes;
        return sName;
    }
    std::string fd_file(const std::string& sName, const std::string& sSkip = "")
    {
        // The data files are written even when sSkip drops the lines that name them.
        write_dat("fd.ded", dat_bytes("VDED", ramp(100)));
        std::vector<uint8_t> vWind = ramp(84, 7);
        write_dat("fd.wnd", dat_bytes("VWND", vWind));
        return m_tree.write(sName, without("codec=fd\nnotifyDetectNum=10\nnotifyCtrl=1\nvFlipOn=1\ndeadBandOn=1\nalmMtd=2\n"
                                           "sizeChkMtd=1\nfaceTotal=12\nthreshRatio=70\nangle=3\nangleMtd=1\nminSize=20\n"
                                           "maxSize=400\ntargetBitrate=50000\ndeadbandFile=fd.ded\nwindFile=fd.wnd\n",
                                           sSkip));
    }
    std::string od_file(const std::string& sName, const std::string& sSkip = "", const std::string& sVmf = "od.vmf")
    {
        // Always written as od.vmf; sVmf changes only the name in the parameter file, so a test
        // passing another name decides itself whether that file exists.
        write_dat("od.vmf", dat_bytes("VVMF", ramp(TQ7_VAL_OD_VMF_SIZE, 3)));
        write_dat("od_mask.dat", dat_bytes("VMSK", mask_payload()));
        write_dat("od_det.dat", dat_bytes("VMSK", mask_payload(1, 2)));
        return m_tree.write(sName, without("codec=od\nnotifyDetectNum=8\nnotifyCtrl=3\ndataMode=1\nscalingMode=2\nflags=0x8001\n"
                                           "resolution=2\ninterval=5\ndiffImgNum=4\ndoMaxObjNum=16\ndoSubTh=7\ndoMaxSizeX=320\n"
                                           "doMaxSizeY=240\ndoMinSizeX=8\ndoMinSizeY=6\nsoMaxObjNum=4\nsoThTime=30\n"
                                           "soMaxSizeX=160\nsoMaxSizeY=120\nsoMinSizeX=4\nsoMinSizeY=3\ntargetBitrate=100000\n"
                                           "vmfDataFile=" + sVmf + "\nmaskDataFile=od_mask.dat\ndetDataFile=od_det.dat\n",
                                           sSkip));
    }
    std::string ta_file(const std::string& sName, const std::string& sSkip = "")
    {
        return m_tree.write(sName, without("codec=ta\nnotifyDetectNum=2\nnotifyCtrl=1\ndfAlarmMtd=3\ndfAlarmTime=15\n"
                                           "gcRegionSens=60\ngcAreaRate=35\ngcWaitTime=12\ngcAlarmShape=20\ndfThresh=44\n"
                                           "dfPixelRate=6\ndfAreaRate=55\ndfRepeatTh=7\ndfAlarmShape=120\ntargetBitrate=50000\n",
                                           sSkip));
    }

private:
    // The text without the lines whose key is listed (comma-separated) in sSkip.
    static std::string without(const std::string& sText, const std::string& sSkip)
    {
        // Keys in sSkip are separated by bare commas, since a blank would become part of the key.
        if (sSkip.empty()) {
            return sText;
        }
        std::string sOut, sLine;
        // Commas at both ends make only whole keys match: skipping "angle" looks for ",angle," and
        // keeps angleMtd.
        const std::string sKeys = "," + sSkip + ",";
        for (size_t i = 0; i < sText.size(); ++i) {
            sLine += sText[i];
            // A line is judged only once its newline arrives, so the text must end with one or its
            // last line is lost.
            if (sText[i] != '\n') {
                continue;
            }
            const std::string sKey = sLine.substr(0, sLine.find('='));
            if (sKeys.find("," + sKey + ",") == std::string::npos) {
                sOut += sLine;
            }
            sLine.clear();
        }
        return sOut;
    }
};
