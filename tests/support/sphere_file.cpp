/*
 * Builds a SPHERE header and little-endian samples in memory, writes them to a temporary file and
 * reopens it through the library. The constructor aborts if any of this fails, so a finished
 * object starts with an open, registered handle. A null sp_ afterwards means that nothing is left
 * to close.
 */
#include "support/sphere_file.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sphere/sphere.h"
#include "zuna/genhd.h"
#include "zuna/handles.h"

SphereFile::SphereFile(std::vector<int16_t> samples, int channels)
{
    // The vector counts samples of all channels: 6 samples on 2 channels make 3 frames.
    const size_t frames = samples.size() / static_cast<size_t>(channels);
    std::string text = "NIST_1A\n   1024\n";
    text += "sample_count -i " + std::to_string(frames) + "\n";
    text += "channel_count -i " + std::to_string(channels) + "\n";
    text += "sample_n_bytes -i 2\nsample_byte_format -s2 01\nsample_coding -s3 pcm\n";
    text += "sample_rate -i 8000\nend_head\n";
    // Blanks fill the header to the 1024 bytes its second line declares, so the samples start at
    // that offset.
    text.resize(1024, ' ');
    for (int16_t v : samples) {
        text += static_cast<char>(v & 0xFF);
        text += static_cast<char>((v >> 8) & 0xFF);
    }
    const std::string path = dir_.file("f.sph");
    FILE *out = std::fopen(path.c_str(), "wb");
    if (!out || std::fwrite(text.data(), 1, text.size(), out) != text.size())
        std::abort();
    std::fclose(out);
    sp_ = sp_fp_open(std::fopen(path.c_str(), "rb"));
    if (!sp_ || sp_set_data_mode(sp_, "SE-PCM-2") != 0)
        std::abort();
    id_ = zuna::register_handle(zuna::handle_kind::sphere, sp_);
}

SphereFile::~SphereFile()
{
    if (sp_)
        close();
}

int SphereFile::close()
{
    // Dropped before sp_close, so the id does not outlive the open handle.
    zuna::release_object(sp_);
    const int result = sp_close(sp_);
    sp_ = nullptr;
    return result;
}

void SphereFile::attach(header *hd) const
{
    auto *v = static_cast<int32_t *>(std::malloc(sizeof(int32_t)));
    *v = id_;
    add_genhd_l("sphere_hd_ptr", v, 1, hd);
}

void SphereFile::fail_reads()
{
    sp_->read_spifr->waveform->failed_checksum = 1;
}

void SphereFile::fail_seeks()
{
    sp_->read_spifr->status->read_occured_flag = 1;
    sp_->read_spifr->waveform->read_setup_complete = 0;
}

int32_t SphereFile::position() const
{
    return sp_tell(sp_);
}
