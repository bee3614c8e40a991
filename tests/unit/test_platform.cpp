// Desktop dialogs and the file manager, on both desktops, against fake
// programs that record their argument vectors; then POST /api/pick and the
// sample delivery through the real server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include "platform/dialogos.hpp"
#include "support/fakeprog.hpp"
#include "support/testenv.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

using platform::Sistema;
using Args = std::vector<std::string>;

namespace {

// Every osascript call gets this line first, as its own -e argument ahead of the dialog script.
const std::string ACTIVAR = "tell application \"System Events\" to activate";

// The expected osascript argument vector: the line above, then the script line.
Args osa(const std::string& linea) { return {"-e", ACTIVAR, "-e", linea}; }

// Fake programs for both desktops' dialogs and openers, with their folder placed in front of PATH
// while the object lives. p is declared first, so its folder exists when path is built.
struct Fakes {
    fakeprog::Programas p;
    fakeprog::PathDelante path{p.path()};
    Fakes() {
        for (const char* n : {"osascript", "zenity", "open", "xdg-open"}) p.crear(n);
    }
    // The dialog program each desktop runs.
    std::string prog(Sistema s) const { return s == Sistema::macos ? "osascript" : "zenity"; }
};

}  // namespace

// Every dialog: the argument vector each desktop gets, and what the caller receives.
TEST(Dialogos, ArgumentosYRespuestas) {
    // A temporary home, because the xdg save dialog puts fsu::home() in front of the default file
    // name.
    testenv::TempHome home;
    struct Caso {
        const char* nombre;
        Sistema sistema;
        std::string salida;  // what the fake program prints
        std::function<std::string()> llamar;
        Args args;
        std::string espera;
    };
    const std::string h = fsu::home();
    // The cases show that white space and trailing slashes are trimmed from the answer, and that
    // empty or blank output reads as cancelled (""). Double quotes in prompts and names become
    // single quotes, and a backslash is doubled inside the AppleScript string literal.
    std::vector<Caso> casos = {
        {"carpeta mac", Sistema::macos, "/Users/ana/Audio/\n",
         [] { return platform::choose_folder("Elegí una carpeta", Sistema::macos); },
         osa("POSIX path of (choose folder with prompt \"Elegí una carpeta\")"), "/Users/ana/Audio"},
        {"carpeta linux", Sistema::xdg, "/home/ana/Audio//\n",
         [] { return platform::choose_folder("Elegí una carpeta", Sistema::xdg); },
         {"--file-selection", "--directory", "--title=Elegí una carpeta"}, "/home/ana/Audio"},
        {"comillas mac", Sistema::macos, "  /a b/c  \n",
         [] { return platform::choose_folder("Elegí la carpeta \"final\"", Sistema::macos); },
         osa("POSIX path of (choose folder with prompt \"Elegí la carpeta 'final'\")"), "/a b/c"},
        {"comillas linux", Sistema::xdg, "/a\n",
         [] { return platform::choose_folder("Elegí la carpeta \"final\"", Sistema::xdg); },
         {"--file-selection", "--directory", "--title=Elegí la carpeta 'final'"}, "/a"},
        {"cancelado mac", Sistema::macos, "",
         [] { return platform::choose_folder("Elegí una carpeta", Sistema::macos); },
         osa("POSIX path of (choose folder with prompt \"Elegí una carpeta\")"), ""},
        {"solo blancos linux", Sistema::xdg, " \n\t\n",
         [] { return platform::choose_folder("Elegí una carpeta", Sistema::xdg); },
         {"--file-selection", "--directory", "--title=Elegí una carpeta"}, ""},
        {"guardar mac", Sistema::macos, "/Users/ana/sonderal.csv\n",
         [] { return platform::choose_save("Guardar el reporte", "sonderal.csv", Sistema::macos); },
         osa("POSIX path of (choose file name with prompt \"Guardar el reporte\" default name \"sonderal.csv\")"),
         "/Users/ana/sonderal.csv"},
        {"guardar linux", Sistema::xdg, "/home/ana/x.csv\n",
         [] { return platform::choose_save("Guardar", "dice \"hola\".csv", Sistema::xdg); },
         {"--file-selection", "--save", "--confirm-overwrite", "--title=Guardar",
          "--filename=" + h + "/dice 'hola'.csv"},
         "/home/ana/x.csv"},
        {"zip mac", Sistema::macos, "/Users/ana/r.zip\n", [] { return platform::choose_zip(Sistema::macos); },
         osa("POSIX path of (choose file with prompt \"Elegí el respaldo (.zip)\" of type {\"zip\"})"),
         "/Users/ana/r.zip"},
        {"zip linux", Sistema::xdg, "", [] { return platform::choose_zip(Sistema::xdg); },
         {"--file-selection", "--title=Elegí el respaldo (.zip)", "--file-filter=ZIP | *.zip"}, ""},
        // A backslash before the closing quote must not open the literal.
        {"barra invertida mac", Sistema::macos, "x\n",
         [] { return platform::choose_save("Guardar", "C:\\", Sistema::macos); },
         osa("POSIX path of (choose file name with prompt \"Guardar\" default name \"C:\\\\\")"), "x"},
    };
    // Fresh fakes per case, so each call log holds only that case's run.
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        Fakes f;
        // Re-creating the program makes it print this case's output.
        f.p.crear(f.prog(c.sistema), c.salida);
        EXPECT_EQ(c.llamar(), c.espera);
        auto calls = f.p.llamadas(f.prog(c.sistema));
        // Each dialog starts its program exactly once.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0], c.args);
    }
}

// Alerts cut long text to 900 characters, counted as characters rather than bytes. The 1000
// two-byte "á" become 900 "á" (1800 bytes), and none is split.
TEST(Dialogos, AvisoYArchivos) {
    Fakes f;
    std::string largo;
    for (int i = 0; i < 1000; ++i) largo += "á";
    std::string cortado;
    for (int i = 0; i < 900; ++i) cortado += "á";

    platform::alert("La ventana \"no\" pudo abrirse", "SONDERAL", Sistema::macos);
    platform::alert(largo, "Título", Sistema::macos);
    EXPECT_EQ(f.p.llamadas("osascript"),
              (std::vector<Args>{osa("display dialog \"La ventana 'no' pudo abrirse\" with title \"SONDERAL\" buttons {\"OK\"}"),
                                 osa("display dialog \"" + cortado + "\" with title \"Título\" buttons {\"OK\"}")}));

    // zenity gets --no-markup, so <, > and & pass through as written; only the double quotes
    // change.
    platform::alert("a <b> & \"c\"", "SONDERAL", Sistema::xdg);
    EXPECT_EQ(f.p.llamadas("zenity"),
              (std::vector<Args>{{"--info", "--no-markup", "--title=SONDERAL", "--text=a <b> & 'c'"}}));

    // On macOS, reveal runs open -R with the file and open_path runs open with the file alone.
    platform::reveal("/v/entrega/a.wav", Sistema::macos);
    platform::open_path("/v/entrega/a.wav", Sistema::macos);
    EXPECT_EQ(f.p.llamadas("open"), (std::vector<Args>{{"-R", "/v/entrega/a.wav"}, {"/v/entrega/a.wav"}}));
    // On the xdg desktop, reveal opens the containing folder instead of the file.
    platform::reveal("/v/entrega/a.wav", Sistema::xdg);
    platform::open_path("/v/entrega/a.wav", Sistema::xdg);
    EXPECT_EQ(f.p.llamadas("xdg-open"), (std::vector<Args>{{"/v/entrega"}, {"/v/entrega/a.wav"}}));
}

// No dialog program at all: every dialog reads as cancelled, nothing crashes.
TEST(Dialogos, SinProgramaEsCancelar) {
    // PATH holds only an empty folder, so no dialog or opener can start. The dialogs answer "",
    // and the other calls return without throwing.
    testenv::TempDir vacio;
    fakeprog::PathDelante path(vacio.path);
    for (Sistema s : {Sistema::macos, Sistema::xdg}) {
        EXPECT_EQ(platform::choose_folder("Elegí una carpeta", s), "");
        EXPECT_EQ(platform::choose_save("Guardar", "a.csv", s), "");
        EXPECT_EQ(platform::choose_zip(s), "");
        platform::alert("hola", "SONDERAL", s);
        platform::reveal("/tmp/x", s);
        platform::open_path("/tmp/x", s);
    }
}

namespace {
// Posts a JSON body and expects status 200. Without a response it returns a null Json, so the
// caller's comparisons fail instead of crashing.
Json post(httplib::Client& c, const std::string& path, const std::string& body) {
    auto r = c.Post(path.c_str(), body, "application/json");
    EXPECT_TRUE(r);
    EXPECT_EQ(r ? r->status : 0, 200) << (r ? r->body : "");
    return r ? Json::parse(r->body) : Json();
}
}  // namespace

// POST /api/pick asks the desktop's folder dialog (zenity here).
TEST(RutasEscritorio, ElegirCarpeta) {
    // The server process gets a PATH of only the fake programs, so its folder dialog is this
    // zenity.
    testenv::TempDir home;
    fakeprog::Programas f;
    f.crear("zenity", "/srv/originales/\n");
    testenv::ServerProcess srv(home.path, {{"PATH", f.path()}});
    httplib::Client c("127.0.0.1", srv.port);

    // The prompt's double quotes reach zenity as single quotes, and the trailing slash is dropped
    // from the answer.
    EXPECT_EQ(post(c, "/api/pick", "{\"prompt\": \"Elegí los \\\"originales\\\"\"}"),
              (Json{{"path", "/srv/originales"}, {"cancelled", false}}));
    // An empty body falls back to the default prompt.
    EXPECT_EQ(post(c, "/api/pick", ""), (Json{{"path", "/srv/originales"}, {"cancelled", false}}));
    // Now zenity prints nothing and exits with status 1, which the route reports as cancelled with
    // an empty path.
    f.crear("zenity", "", 1);
    EXPECT_EQ(post(c, "/api/pick", "{}"), (Json{{"path", ""}, {"cancelled", true}}));

    auto calls = f.llamadas("zenity");
    ASSERT_EQ(calls.size(), 3u);
    // The title is the last argument zenity receives.
    EXPECT_EQ(calls[0].back(), "--title=Elegí los 'originales'");
    EXPECT_EQ(calls[1].back(), "--title=Elegí una carpeta");
    EXPECT_EQ(calls[2].back(), "--title=Elegí una carpeta");
}

// The sample delivery: written under ~/.sonderal/ejemplo, then scanned with
// the settings the route answers; each planted fault shows in the table.
TEST(RutasEscritorio, EjemploSeAnaliza) {
    testenv::TempDir home;
    testenv::ServerProcess srv(home.path);
    httplib::Client c("127.0.0.1", srv.port);
    // Writing and scanning the sample can take long, so the read timeout goes up to 60 s.
    c.set_read_timeout(60, 0);

    Json e = post(c, "/api/ejemplo", "");
    std::string dir = home.path + "/.sonderal/ejemplo";
    EXPECT_EQ(e["carpeta"], dir);
    EXPECT_EQ(e["ajustes"], (Json{{"source", dir + "/original"}, {"target", dir + "/localizado"}, {"sub", "las"}}));
    // A second press writes the same sample again, without leftovers.
    e = post(c, "/api/ejemplo", "");
    // After the second write each folder still holds 30 entries.
    EXPECT_EQ(fsu::list_dir(dir + "/original")->size(), 30u);
    EXPECT_EQ(fsu::list_dir(dir + "/localizado")->size(), 30u);

    Json scan = post(c, "/api/scan", jsonu::dump(e["ajustes"]));
    Json s = scan["summary"];
    // 31 rows: 29 pairs, one original without a localized file and one localized file without an
    // original. By status, 26 + 1 + 4 = 31.
    for (auto [k, v] : std::map<std::string, int>{{"total", 31}, {"ok", 26}, {"warn", 1}, {"fail", 4},
                                                  {"missing_target", 1}, {"orphan_target", 1},
                                                  {"name_fail", 3}, {"dur_fail", 1}})
        EXPECT_EQ(s[k], v) << k;
    EXPECT_EQ(scan["state"]["source"], dir + "/original");

    std::map<std::string, Json> por_nombre;
    // Rows without an original have no source_name, so they are keyed by target_name.
    for (const Json& r : scan["rows"])
        por_nombre[r.value("source_name", Json()).is_string() ? r["source_name"].get<std::string>()
                                                              : r.value("target_name", std::string())] = r;
    EXPECT_EQ(por_nombre["linea_001.wav"]["status"], "ok");
    EXPECT_EQ(por_nombre["linea_004.wav"]["status"], "fail");
    EXPECT_EQ(por_nombre["linea_012.wav"]["status"], "warn");
    EXPECT_EQ(por_nombre["linea_012.wav"]["issues"][0], "sample rate 48000 vs 44100");
    EXPECT_EQ(por_nombre["linea_017.wav"]["dur_status"], "fail");
    EXPECT_EQ(por_nombre["linea_023.wav"]["name_status"], "fail");
    EXPECT_EQ(por_nombre["linea_040.las.wav"]["status"], "fail");
}
