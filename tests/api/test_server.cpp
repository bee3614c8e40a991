// The server over HTTP: the real executable on a free port with its own HOME.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "support/http.hpp"
#include "support/testenv.hpp"
#include "support/wavgen.hpp"
#include "util/json.hpp"

using testenv::ServerProcess;
using testenv::TempDir;
using testhttp::json_of;
using testhttp::post_json;

namespace {


// A small delivery: two pairs, one missing take, one lone localized file.
void make_delivery(const TempDir& d) {
    wavgen::Spec s;
    s.seconds = 1.0;
    wavgen::write_wav(d.sub("orig/a/line_001.wav"), s);
    wavgen::write_wav(d.sub("orig/a/line_002.wav"), s);
    wavgen::write_wav(d.sub("orig/line_003.wav"), s);
    wavgen::write_wav(d.sub("loc/a/line_001.las.wav"), s);
    s.seconds = 1.12;
    wavgen::write_wav(d.sub("loc/a/line_002.las.wav"), s);
    wavgen::write_wav(d.sub("loc/extra_999.las.wav"), s);
}

}  // namespace

TEST(Server, ServiceRoutesAndErrorAnswer) {
    TempDir home;
    ServerProcess srv(home.path);
    httplib::Client c("127.0.0.1", srv.port);

    auto ping = c.Get("/api/ping");
    ASSERT_TRUE(ping);
    EXPECT_TRUE(std::regex_match(ping->body, std::regex(R"(sonderal dev \d+ v2026\.09\.01-1830)"))) << ping->body;

    Json rows = json_of(c.Get("/api/rows"));
    EXPECT_EQ(rows["rows"], Json::array());
    EXPECT_EQ(rows["summary"], Json::object());

    EXPECT_EQ(json_of(c.Get("/api/progreso")), (Json{{"fase", ""}, {"hecho", 0}, {"total", 0}}));

    // No route for the path or for the method: the error answer, HTTP 500.
    std::vector<httplib::Result> failures;
    failures.push_back(c.Get("/api/nada"));
    failures.push_back(c.Put("/api/scan", "{}", "application/json"));
    failures.push_back(c.Get("/static/../CMakeLists.txt"));
    for (auto& r : failures) {
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500);
        Json e = json_of(r);
        EXPECT_TRUE(e["error"].is_string());
        EXPECT_TRUE(e["donde"].is_string());
        EXPECT_TRUE(e["detalle"].is_string());
    }
    // A body that is not JSON fails the same way and leaves the settings file whole.
    auto bad = c.Post("/api/scan", "{\"source\": ", "application/json");
    EXPECT_EQ(bad->status, 500);
    EXPECT_EQ(json_of(bad)["donde"], "/api/scan");

    Json ok = post_json(c, "/api/log-front", Json{{"mensaje", "se rompió"}, {"donde", "tabla"}});
    EXPECT_EQ(ok, (Json{{"ok", true}}));
    std::string log = testenv::read_text(home.sub("Library/Logs/SONDERAL.log"));
    EXPECT_NE(log.find("PANTALLA: se rompió\n  en tabla\n  None\n"), std::string::npos) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\d\d:\d\d:\d\d ERROR en /api/nada\n)"))) << log;

    auto page = c.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
    EXPECT_NE(page->body.find("\"state\""), std::string::npos);
    EXPECT_EQ(page->body.find("{{DATOS_PAGINA}}"), std::string::npos);

    // Job routes: unknown identifiers.
    auto job = c.Get("/api/job/abcdef012345");
    EXPECT_EQ(job->status, 404);
    EXPECT_EQ(json_of(job), (Json{{"error", "no existe"}}));
    auto cancel = c.Post("/api/job/abcdef012345/cancel", "", "application/json");
    EXPECT_EQ(cancel->status, 200);
    EXPECT_TRUE(json_of(cancel).is_null());
}

TEST(Server, RefusesForeignHostAndOrigin) {
    TempDir home;
    ServerProcess srv(home.path);
    httplib::Client c("127.0.0.1", srv.port);
    struct Case {
        httplib::Headers headers;
        int status;
    } cases[] = {
        {{{"Host", "evil.example:" + std::to_string(srv.port)}}, 403},
        {{{"Host", "127.0.0.1:1"}}, 403},
        {{{"Origin", "http://evil.example"}}, 403},
        {{{"Origin", "null"}}, 403},
        {{{"Origin", "http://127.0.0.1:" + std::to_string(srv.port)}}, 200},
        {{{"Host", "localhost:" + std::to_string(srv.port)}}, 200},
    };
    for (auto& cs : cases) {
        auto r = c.Post("/api/log-front", cs.headers, "{}", "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, cs.status) << cs.headers.begin()->second;
        if (cs.status == 403) {
            EXPECT_TRUE(json_of(r)["error"].is_string());
        }
    }
}

TEST(Server, ScanPairsTheFoldersAndTrimsPaths) {
    TempDir home, d;
    make_delivery(d);
    ServerProcess srv(home.path);
    httplib::Client c("127.0.0.1", srv.port);
    c.set_read_timeout(60);

    Json ans = post_json(c, "/api/scan", Json{{"source", d.sub("orig") + "/"}, {"target", d.sub("loc")}, {"foo", 1}});
    ASSERT_TRUE(ans.contains("rows")) << ans.dump();
    std::vector<std::string> keys;
    for (auto it = ans.begin(); it != ans.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"rows", "summary", "state", "tol_del_guion", "raices", "suelto",
                                               "suelto_de", "elapsed_ms", "docs"}));
    EXPECT_EQ(ans["rows"].size(), 4u);
    const Json& s = ans["summary"];
    EXPECT_EQ(s["total"], 4);
    EXPECT_EQ(s["missing_target"], 1);
    EXPECT_EQ(s["orphan_target"], 1);
    EXPECT_EQ(s.size(), 13u);
    EXPECT_FALSE(ans["state"].contains("foo"));
    EXPECT_EQ(ans["docs"], Json::array());
    EXPECT_EQ(ans["suelto"], "");
    EXPECT_TRUE(ans["suelto_de"].is_null());

    EXPECT_EQ(ans["rows"][0]["target"], "extra_999.las.wav");  // sorted by base
    const Json& first = ans["rows"][1];
    EXPECT_EQ(first["source"], "a/line_001.wav");
    EXPECT_EQ(first["target"], "a/line_001.las.wav");
    EXPECT_FALSE(first.contains("base"));  // trimmed rows carry only the table's fields

    Json rows = json_of(c.Get("/api/rows"));
    EXPECT_EQ(rows["rows"], ans["rows"]);
    EXPECT_EQ(rows["raices"]["target"], d.sub("loc"));
    EXPECT_EQ(json_of(c.Get("/api/progreso"))["fase"], "");

    std::string log = testenv::read_text(home.sub("Library/Logs/SONDERAL.log"));
    EXPECT_NE(log.find(" scan: origen='" + d.sub("orig") + "/' destino='" + d.sub("loc") + "' modo= sub='las'\n"),
              std::string::npos) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(scan listo: 4 filas en \d+ ms)")));

    // Settings of the wrong type: a list for the rule, a number as text.
    Json odd = post_json(c, "/api/scan", Json{{"naming", Json::array({1, 2})}, {"warn_pct", "7"}, {"recursive", 1}});
    EXPECT_EQ(odd["summary"]["total"], 4) << odd.dump();
    EXPECT_EQ(odd["state"]["warn_pct"], "7");

    // One folder for both sides with no mark: refused, the live rows stay.
    Json refused = post_json(c, "/api/scan", Json{{"target", ""}, {"sub", ""}});
    EXPECT_EQ(refused["rows"], Json::array());
    EXPECT_EQ(refused["summary"]["total"], 0);
    EXPECT_NE(refused["aviso"].get<std::string>().find("Original y Localizado apuntan a la misma carpeta"), std::string::npos);
    EXPECT_EQ(json_of(c.Get("/api/rows"))["rows"].size(), 4u);

    // Clearing the cache empties it; the settings file kept every key.
    EXPECT_EQ(post_json(c, "/api/cache/clear", Json::object()), (Json{{"ok", true}}));
    Json st = Json::parse(testenv::read_text(home.sub(".sonderal/state.json")));
    EXPECT_EQ(st["sub"], "");
    EXPECT_EQ(st.begin().key(), "source");
}

// A second scan while one runs answers busy at once; the first completes.
TEST(Server, SecondScanAnswersBusy) {
    TempDir home, d;
    make_delivery(d);
    // A FIFO named like audio holds the first scan inside the header read
    // until the test lets it go.
    std::string fifo = d.sub("orig/zz_hold.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ServerProcess srv(home.path);

    auto first = std::async(std::launch::async, [&] {
        httplib::Client c("127.0.0.1", srv.port);
        c.set_read_timeout(120);
        return post_json(c, "/api/scan", Json{{"source", d.sub("orig")}, {"target", d.sub("loc")}});
    });
    httplib::Client c("127.0.0.1", srv.port);
    // Wait until the first scan is inside its work.
    for (int i = 0; i < 200 && json_of(c.Get("/api/progreso"))["fase"] == ""; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Json busy = post_json(c, "/api/scan", Json::object());
    EXPECT_EQ(busy, (Json{{"ocupado", true}, {"aviso", "ya hay un análisis en curso — esperá a que termine"}}));

    // Release the FIFO's readers until the first scan answers.
    while (first.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) close(fd);
    }
    Json ans = first.get();
    EXPECT_EQ(ans["summary"]["total"], 5);
    std::string log = testenv::read_text(home.sub("Library/Logs/SONDERAL.log"));
    EXPECT_NE(log.find("scan pedido mientras había otro corriendo: se ignora"), std::string::npos);
}
