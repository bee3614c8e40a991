// Audio routes over HTTP: the allowed-folders guard, playback of converted
// and unchanged files (ranges, validators), the loudness job and the loudness
// spec text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "core/cache.hpp"
#include "support/http.hpp"
#include "support/testenv.hpp"
#include "support/wavgen.hpp"
#include "util/json.hpp"

using testenv::ServerProcess;
using testenv::TempDir;
using testhttp::json_of;
using testhttp::post_json;

namespace {

std::string q(const std::string& path) { return httplib::append_query_params("/api/audio", {{"path", path}}); }
std::string qa(const std::string& path) { return httplib::append_query_params("/api/analyze", {{"path", path}}); }

// A delivery with one 16-bit, one 24-bit and one AIFF take, and a float WAV
// the converter cannot read.
struct Delivery {
    TempDir d;
    Delivery() {
        wavgen::Spec s;
        s.seconds = 0.5;
        wavgen::write_wav(d.sub("orig/l16.wav"), s);
        wavgen::write_wav(d.sub("orig/l24.wav"), s);
        wavgen::write_wav(d.sub("orig/lfloat.wav"), s);
        wavgen::write_wav(d.sub("loc/l16.las.wav"), s);
        s.bits = 24;
        wavgen::write_wav(d.sub("loc/l24.las.wav"), s);
        s.bits = 16;
        wavgen::write_aiff(d.sub("loc/laif.las.aif"), s);
        s.bits = 32;
        s.format_tag = 3;
        wavgen::write_wav(d.sub("loc/lfloat.las.wav"), s);
        s = {};
        wavgen::write_wav(d.sub("fuera/secreto.wav"), s);
    }
};

void scan(httplib::Client& c, const Delivery& dv) {
    Json ans = post_json(c, "/api/scan", Json{{"source", dv.d.sub("orig")}, {"target", dv.d.sub("loc")}});
    ASSERT_TRUE(ans.contains("rows")) << ans.dump();
}

Json wait_job(httplib::Client& c, const std::string& id) {
    Json j;
    for (int i = 0; i < 3000; ++i) {
        j = json_of(c.Get(("/api/job/" + id).c_str()));
        if (j["status"] != "corriendo") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return j;
}

// The server with a HOME of its own, and the delivery it may be pointed at.
class AudioRoutes : public ::testing::Test {
protected:
    TempDir home;
    Delivery dv;
    ServerProcess srv{home.path};
    httplib::Client c{"127.0.0.1", srv.port};
    AudioRoutes() { c.set_read_timeout(60); }
};

}  // namespace

TEST_F(AudioRoutes, OnlyFilesInsideTheAllowedFolders) {
    const std::string inside = dv.d.sub("loc/l16.las.wav");

    // Before any scan nothing is allowed.
    auto a = c.Get(qa(inside).c_str());
    EXPECT_EQ(a->status, 403);
    EXPECT_EQ(json_of(a), (Json{{"error", "fuera de las carpetas configuradas"}}));

    scan(c, dv);
    ASSERT_EQ(symlink(dv.d.sub("fuera/secreto.wav").c_str(), dv.d.sub("loc/enlace.wav").c_str()), 0);
    const std::string refused[] = {
        dv.d.sub("fuera/secreto.wav"),           // outside
        dv.d.sub("loc/../fuera/secreto.wav"),    // climbs out
        dv.d.sub("loc/enlace.wav"),              // a link that leads out
        "",                                      // no path
    };
    for (const auto& p : refused) {
        auto r = c.Get(qa(p).c_str());
        EXPECT_EQ(r->status, 403) << p;
        auto au = c.Get(q(p).c_str());
        EXPECT_EQ(au->status, 403) << p;
        EXPECT_EQ(au->body, "no");
    }
    // Inside, but a folder or a file that is not there: 403 "no" as well.
    for (const auto& p : {dv.d.sub("loc"), dv.d.sub("loc/no_existe.wav")}) {
        auto au = c.Get(q(p).c_str());
        EXPECT_EQ(au->status, 403) << p;
        EXPECT_EQ(au->body, "no");
    }

    Json rec = json_of(c.Get(qa(inside).c_str()));
    EXPECT_EQ(rec["sample_rate"], 48000);
    EXPECT_EQ(rec["duration"], 0.5);
    EXPECT_EQ(rec["peaks"].size(), 923u);  // 24000 samples in steps of 26
    EXPECT_FALSE(rec["silent"].get<bool>());
    // An unreadable file is not a failure of the route: its error record.
    Json bad = json_of(c.Get(qa(dv.d.sub("loc/lfloat.las.wav")).c_str()));
    EXPECT_TRUE(bad["error"].is_string());
    EXPECT_EQ(bad["peaks"], Json::array());
}

TEST_F(AudioRoutes, PlaybackConvertsOrSendsTheFileWithRangesAndValidators) {
    scan(c, dv);

    // 24-bit WAV and AIFF: a 16-bit copy, whole, even when a range is asked.
    for (const char* name : {"loc/l24.las.wav", "loc/laif.las.aif"}) {
        auto r = c.Get(q(dv.d.sub(name)).c_str(), {{"Range", "bytes=0-9"}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << name;
        EXPECT_EQ(r->get_header_value("Content-Type"), "audio/wav");
        EXPECT_EQ(r->get_header_value("Accept-Ranges"), "none");
        EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(r->body.size()));
        EXPECT_EQ(r->body.size(), 44u + 24000u * 2) << name;  // 0.5 s mono at 48 kHz
        EXPECT_EQ(r->body.substr(0, 4), "RIFF");
        EXPECT_EQ((unsigned char)r->body[34], 16);  // bits per sample
    }

    // 16-bit WAV: the file itself.
    const std::string path = dv.d.sub("loc/l16.las.wav");
    const std::string bytes = testenv::read_text(path);
    auto full = c.Get(q(path).c_str());
    ASSERT_TRUE(full);
    EXPECT_EQ(full->status, 200);
    EXPECT_EQ(full->body, bytes);
    const std::string type = full->get_header_value("Content-Type");  // from the system's table
    EXPECT_TRUE(type == "audio/x-wav" || type == "audio/wav") << type;
    EXPECT_EQ(full->get_header_value("Accept-Ranges"), "bytes");
    EXPECT_NE(full->get_header_value("Cache-Control").find("max-age=0"), std::string::npos);
    const std::string etag = full->get_header_value("ETag");
    const std::string modified = full->get_header_value("Last-Modified");
    EXPECT_FALSE(etag.empty());
    EXPECT_TRUE(modified.size() == 29 && modified.substr(26) == "GMT") << modified;

    const size_t n = bytes.size();
    struct RangeCase {
        std::string range;
        int status;
        size_t from, len;
    } ranges[] = {
        {"bytes=100-199", 206, 100, 100},
        {"bytes=" + std::to_string(n - 10) + "-", 206, n - 10, 10},
        {"bytes=-16", 206, n - 16, 16},
        {"bytes=" + std::to_string(n - 4) + "-" + std::to_string(n + 100), 206, n - 4, 4},  // cut at the end
        {"bytes=" + std::to_string(n) + "-", 416, 0, 0},
    };
    for (const auto& rc : ranges) {
        auto r = c.Get(q(path).c_str(), {{"Range", rc.range}});
        ASSERT_TRUE(r) << rc.range;
        EXPECT_EQ(r->status, rc.status) << rc.range;
        if (rc.status == 206) {
            EXPECT_EQ(r->body, bytes.substr(rc.from, rc.len)) << rc.range;
            EXPECT_EQ(r->get_header_value("Content-Range"),
                      "bytes " + std::to_string(rc.from) + "-" + std::to_string(rc.from + rc.len - 1) + "/" +
                          std::to_string(n));
        } else {
            EXPECT_EQ(r->get_header_value("Content-Range"), "bytes */" + std::to_string(n));
        }
    }

    // Conditional requests.
    struct CondCase {
        httplib::Headers headers;
        int status;
    } conds[] = {
        {{{"If-None-Match", etag}}, 304},
        {{{"If-None-Match", "\"otra\", " + etag}}, 304},
        {{{"If-None-Match", "\"otra\""}, {"If-Modified-Since", modified}}, 200},  // the tag decides
        {{{"If-Modified-Since", modified}}, 304},
        {{{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200},
        {{{"Range", "bytes=0-3"}, {"If-Range", "\"otra\""}}, 200},  // another version: whole file
        {{{"Range", "bytes=0-3"}, {"If-Range", etag}}, 206},
        {{{"Range", "bytes=0-1,5-6"}}, 200},  // several ranges: the whole file
    };
    for (const auto& cc : conds) {
        auto r = c.Get(q(path).c_str(), cc.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, cc.status) << cc.headers.begin()->first << ": " << cc.headers.begin()->second;
        if (cc.status == 304) {
            EXPECT_TRUE(r->body.empty());
        } else if (cc.status == 200) {
            EXPECT_EQ(r->body, bytes);
        }
    }

    // A convertible file that cannot be converted goes out unchanged.
    const std::string flt = dv.d.sub("loc/lfloat.las.wav");
    auto f = c.Get(q(flt).c_str());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->status, 200);
    EXPECT_EQ(f->body, testenv::read_text(flt));
    EXPECT_EQ(f->get_header_value("Accept-Ranges"), "bytes");
}

TEST_F(AudioRoutes, LoudnessJob) {
    scan(c, dv);
    cache::use_db(home.sub(".sonderal/cache.db"));

    // Without paths: every localized file of the table, then the originals when asked.
    Json job = post_json(c, "/api/job/loudness", Json{{"spec", "r128"}, {"include_source", true}});
    EXPECT_EQ(job["kind"], "loudness");
    EXPECT_EQ(job["label"], "loudness");
    EXPECT_EQ(job["total"], 4 + 3);
    Json end = wait_job(c, job["id"]);
    EXPECT_EQ(end["status"], "listo");
    EXPECT_EQ(end["done"], 7);
    EXPECT_EQ(end["result"], (Json{{"medidos", 7}}));
    // The body was a settings patch.
    Json st = Json::parse(testenv::read_text(home.sub(".sonderal/state.json")));
    EXPECT_EQ(st["spec"], "r128");
    EXPECT_FALSE(st.contains("include_source"));
    auto l16 = cache::get("loudness", dv.d.sub("loc/l16.las.wav"));
    ASSERT_TRUE(l16);
    EXPECT_TRUE((*l16)["lufs"].is_number());
    EXPECT_TRUE(cache::get("analyze:900", dv.d.sub("orig/l16.wav")));

    // Given paths: those outside the allowed folders are dropped, not read.
    const std::string outside = dv.d.sub("fuera/secreto.wav");
    job = post_json(c, "/api/job/loudness",
                    Json{{"paths", {outside, dv.d.sub("loc/../fuera/secreto.wav"), "", dv.d.sub("loc/l24.las.wav")}}});
    EXPECT_EQ(job["total"], 1);
    end = wait_job(c, job["id"]);
    EXPECT_EQ(end["result"], (Json{{"medidos", 1}}));
    EXPECT_FALSE(cache::get("loudness", outside));
    EXPECT_FALSE(cache::get("analyze:900", outside));

    // Cancel: a FIFO named like audio holds the job on its second file.
    const std::string fifo = dv.d.sub("loc/zz_hold.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    wavgen::Spec s;
    s.seconds = 0.3;
    std::vector<std::string> paths = {dv.d.sub("loc/c1.wav"), fifo, dv.d.sub("loc/c3.wav"), dv.d.sub("loc/c4.wav")};
    for (const auto& p : paths)
        if (p != fifo) wavgen::write_wav(p, s);
    job = post_json(c, "/api/job/loudness", Json{{"paths", paths}});
    ASSERT_EQ(job["total"], 4);
    const std::string id = job["id"];
    for (int i = 0; i < 3000 && json_of(c.Get(("/api/job/" + id).c_str()))["done"] != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Json cancelled = post_json(c, "/api/job/" + id + "/cancel", Json::object());
    EXPECT_EQ(cancelled["status"], "corriendo");
    // Let the readers of the FIFO go until the job ends.
    for (int i = 0; i < 3000 && json_of(c.Get(("/api/job/" + id).c_str()))["status"] == "corriendo"; ++i) {
        int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    end = wait_job(c, id);
    EXPECT_EQ(end["status"], "cancelado");
    EXPECT_EQ(end["done"], 2);
    EXPECT_EQ(end["total"], 4);
    EXPECT_EQ(end["result"], (Json{{"medidos", 2}}));
    EXPECT_FALSE(cache::get("loudness", dv.d.sub("loc/c3.wav")));
}

TEST_F(AudioRoutes, SpecDescribe) {
    struct Case {
        std::string body;
        std::string texto;
    } cases[] = {
        {R"({"spec": "r128"})", "integrado entre -24.0 y -22.0 LUFS · true peak ≤ -1.0 dBTP · rango ≤ 20.0 LU"},
        {R"({"spec": "r128", "spec_custom": {"activa": true, "checks": [{"metric": "true", "min": "", "max": "-2"}]}})",
         "true peak ≤ -2.0 dBTP"},
        {"", "sin specs: sólo se marcan mudos y muy bajos"},
        {"no es json", "sin specs: sólo se marcan mudos y muy bajos"},
        {"[1, 2]", "sin specs: sólo se marcan mudos y muy bajos"},
    };
    for (const auto& cs : cases) {
        auto r = c.Post("/api/spec/describe", cs.body, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << cs.body;
        EXPECT_EQ(json_of(r), (Json{{"texto", cs.texto}})) << cs.body;
    }
    // The body is not a settings patch.
    EXPECT_FALSE(testenv::read_text(home.sub(".sonderal/state.json")).find("r128") != std::string::npos);
}
