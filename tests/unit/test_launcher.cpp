// The launcher: who answers on a port, the single-copy decision against real
// listeners on loopback, the page's folder in source mode, the browser
// fallback without a display, and the real window under Xvfb.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif
#ifndef __APPLE__
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "platform/lanzador.hpp"
#include "support/fakeprog.hpp"
#include "support/testenv.hpp"
#include "util/fs.hpp"
#include "util/numfmt.hpp"
#include "util/proc.hpp"

using testenv::TempDir;

extern char** environ;

namespace {

// Polls `cond` every 50 ms for at most `segundos`.
bool hasta(double segundos, const std::function<bool()>& cond) {
    auto fin = std::chrono::steady_clock::now() + std::chrono::duration<double>(segundos);
    while (std::chrono::steady_clock::now() < fin) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    return a;
}

bool libre(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a = loopback(port);
    bool ok = ::bind(fd, (sockaddr*)&a, sizeof a) == 0;
    ::close(fd);
    return ok;
}

bool rango_libre(int base) {
    for (int p = base; p < base + lanzador::CUANTOS_PUERTOS; ++p)
        if (!libre(p)) return false;
    return true;
}

// 40 free ports below the ephemeral range that other tests draw from, a range
// not used before by this process (closed connections linger on used ones).
int rango_de_prueba() {
    static std::set<int> usados;
    std::mt19937 rng((unsigned)::getpid() * 2654435761u);
    for (int i = 0; i < 500; ++i) {
        int base = 20000 + (int)(rng() % 250) * 40;
        if (!usados.count(base) && rango_libre(base)) {
            usados.insert(base);
            return base;
        }
    }
    throw std::runtime_error("no hay 40 puertos libres seguidos");
}

// A program listening on 127.0.0.1:port that never gives the banner: either it
// never answers, or it closes every connection at once.
struct Oyente {
    int fd = -1;
    std::thread t;
    Oyente(int port, bool cierra) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in a = loopback(port);
        if (::bind(fd, (sockaddr*)&a, sizeof a) != 0 || ::listen(fd, 64) != 0)
            throw std::runtime_error(numfmt::fmt("no se pudo escuchar en %d", port));
        if (cierra)
            t = std::thread([this] {
                for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;) ::close(c);
            });
    }
    ~Oyente() {
        ::shutdown(fd, SHUT_RDWR);  // wakes accept()
        if (t.joinable()) t.join();
        ::close(fd);
    }
};

// A server answering /api/ping with a given status and body.
struct PingFalso {
    httplib::Server svr;
    std::thread t;
    int port = 0;
    PingFalso(int p, std::string body, int status = 200) {
        svr.Get("/api/ping", [body, status](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, "text/plain");
        });
        if (p) {
            if (!svr.bind_to_port("127.0.0.1", p)) throw std::runtime_error("no se pudo escuchar");
            port = p;
        } else {
            port = svr.bind_to_any_port("127.0.0.1");
        }
        t = std::thread([this] { svr.listen_after_bind(); });
        hasta(5, [this] { return svr.is_running(); });
    }
    ~PingFalso() {
        svr.stop();
        t.join();
    }
};

std::string exe() {
    const char* d = std::getenv("SONDERAL_BIN_DIR");
    return std::string(d && *d ? d : SONDERAL_BIN_DIR) + "/sonderal";
}

// The launcher as the user starts it: its own HOME, fake dialog and browser
// programs first on PATH, and no display unless the test gives one.
struct Lanzamiento {
    TempDir home;
    fakeprog::Programas fakes;
    pid_t pid = -1;   // while it runs
    pid_t hijo = -1;  // the process identifier it had
    int estado = -1;

    Lanzamiento() {
        for (const char* n : {"zenity", "xdg-open", "osascript", "open"}) fakes.crear(n);
    }
    void arrancar(const std::map<std::string, std::string>& env = {}) {
        // The child's environment is built here: after fork only exec-safe calls.
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            size_t eq = kv.find('=');
            if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "SONDERAL_ROOT", "SONDERAL_PUERTOS_PRUEBA"}) vars.erase(v);
        vars["HOME"] = home.path;
        vars["PATH"] = fakes.path();
        for (auto& [k, v] : env) vars[k] = v;
        std::vector<std::string> textos;
        for (auto& [k, v] : vars) textos.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& t : textos) envp.push_back(t.data());
        envp.push_back(nullptr);
        const std::string programa = exe();
        const std::string salida = home.sub("salida.txt");

        pid = hijo = ::fork();
        if (pid == 0) {
#ifdef __linux__
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that crashed
#endif
            int out = ::open(salida.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(out, 2);
            char* argv[] = {const_cast<char*>(programa.c_str()), nullptr};
            ::execve(programa.c_str(), argv, envp.data());
            ::_exit(127);
        }
    }
    std::string log() const { return testenv::read_text(home.sub("Library/Logs/SONDERAL.log")); }
    bool en_el_log(const std::string& s) const { return log().find(s) != std::string::npos; }
    // Whether the process ended within `segundos`; `estado` is its exit status.
    bool termina(double segundos) {
        return hasta(segundos, [this] {
            int st;
            if (pid > 0 && ::waitpid(pid, &st, WNOHANG) == pid) {
                estado = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                pid = -1;
            }
            return pid < 0;
        });
    }
    ~Lanzamiento() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

std::map<std::string, std::string> con_puertos(int base) {
    if (base == lanzador::PUERTO_PRIMERO) return {};
    return {{"SONDERAL_PUERTOS_PRUEBA", std::to_string(base)}};
}

std::string url(int port) { return numfmt::fmt("http://127.0.0.1:%d", port); }

const std::string SIN_VENTANA =
    "no se pudo cargar la ventana nativa (GTK 3 + WebKitGTK 4.1)\n"
    "no se pudo abrir la pantalla (DISPLAY=(sin definir), WAYLAND_DISPLAY=(sin definir))\n";

using Args = std::vector<std::string>;

// Without a display: the browser gets the address and the alert says where the server is.
void espera_respaldo_en_navegador(Lanzamiento& l, int port) {
    ASSERT_TRUE(hasta(30, [&] { return !l.fakes.llamadas("zenity").empty(); })) << l.log();
    EXPECT_EQ(l.fakes.llamadas("xdg-open"), (std::vector<Args>{{url(port)}}));
    EXPECT_EQ(l.fakes.llamadas("zenity"),
              (std::vector<Args>{{"--info", "--no-markup", "--title=SONDERAL",
                                  "--text=La ventana no pudo abrirse, pero el servidor está andando en " + url(port)}}));
}

}  // namespace

TEST(Lanzador, RespondeLeeElBanner) {
    struct Caso {
        std::string body;
        int status;
        std::optional<std::string> espera;
    };
    const std::vector<Caso> casos = {
        {"sonderal app 4242 v2026.09.01-1830", 200, "app"},
        {"sonderal dev 4242 v2026.09.01-1830", 200, "dev"},
        {"sonderal app", 200, "app"},                            // " app " found with the added blank
        {"sonderal apple 1", 200, "dev"},
        {"\xff\xfesonderal app 1", 200, "app"},                  // undecodable bytes dropped
        {std::string(60, 'x') + "sonderal app", 200, std::nullopt},  // the word past byte 64
        {"otra cosa app", 200, std::nullopt},
        {"sonderal app 1", 404, std::nullopt},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.body);
        PingFalso s(0, c.body, c.status);
        EXPECT_EQ(lanzador::responde(s.port), c.espera);
        EXPECT_TRUE(lanzador::puerto_ocupado(s.port));
    }
    // Nobody there, and a listener that never answers: no banner either way.
    int port = testenv::free_port();
    EXPECT_FALSE(lanzador::puerto_ocupado(port));
    EXPECT_EQ(lanzador::responde(port), std::nullopt);
    Oyente mudo(port, false);
    EXPECT_TRUE(lanzador::puerto_ocupado(port));
    EXPECT_EQ(lanzador::responde(port, 0.2), std::nullopt);
}

// The decision over PORTS against real listeners. Each case gets its own range
// of 40 ports; the development-server case runs on 5096-5135 itself when those
// are free here.
TEST(Lanzador, UnaSolaCopiaYElPuerto) {
    EXPECT_EQ(lanzador::PORTS().front(), 5096);
    EXPECT_EQ(lanzador::PORTS().back(), 5135);
    EXPECT_EQ(lanzador::PORTS().size(), 40u);

    int b = rango_de_prueba();
    {
        SCOPED_TRACE("otra copia de la app en el tercer puerto: sale sin abrir nada");
        PingFalso app(b + 2, "sonderal app 777 v2026.09.01-1830");
        Lanzamiento l;
        l.arrancar(con_puertos(b));
        ASSERT_TRUE(l.termina(20));
        EXPECT_EQ(l.estado, 0);
        EXPECT_EQ(l.log(), numfmt::fmt("\n=== arranque, pid %d\nya había una copia de la app en el puerto %d, salgo\n",
                                       (int)l.hijo, b + 2));
        EXPECT_TRUE(l.fakes.llamadas("xdg-open").empty());
        EXPECT_TRUE(l.fakes.llamadas("zenity").empty());
    }
    {
        SCOPED_TRACE("un servidor de desarrollo en el primero: sirve en el segundo");
        b = rango_libre(lanzador::PUERTO_PRIMERO) ? lanzador::PUERTO_PRIMERO : rango_de_prueba();
        if (b != lanzador::PUERTO_PRIMERO) std::printf("5096-5135 ocupados aquí: pruebo en %d-%d\n", b, b + 39);
        PingFalso dev(b, "sonderal dev 778 v2026.09.01-1830");
        Lanzamiento l;
        l.arrancar(con_puertos(b));
        espera_respaldo_en_navegador(l, b + 1);
        EXPECT_EQ(l.log(), numfmt::fmt("\n=== arranque, pid %d\n", (int)l.hijo) +
                               numfmt::fmt("el puerto %d lo tiene un servidor de desarrollo: sigo en otro\n", b) +
                               "sirviendo en " + url(b + 1) + " · código: de la app\n" + SIN_VENTANA);
        EXPECT_EQ(lanzador::responde(b + 1), "app");
        httplib::Client c("127.0.0.1", b + 1);
        c.set_read_timeout(60, 0);
        auto ping = c.Get("/api/ping");
        ASSERT_TRUE(ping);
        EXPECT_EQ(ping->body, numfmt::fmt("sonderal app %d v2026.09.01-1830", (int)l.hijo));
    }
    {
        SCOPED_TRACE("otro programa en el primero, sin banner: se salta sin anotar nada");
        b = rango_de_prueba();
        Oyente otro(b, false);
        Lanzamiento l;
        l.arrancar(con_puertos(b));
        espera_respaldo_en_navegador(l, b + 1);
        EXPECT_EQ(l.log(), numfmt::fmt("\n=== arranque, pid %d\n", (int)l.hijo) + "sirviendo en " + url(b + 1) +
                               " · código: de la app\n" + SIN_VENTANA);
    }
    {
        SCOPED_TRACE("los 40 ocupados: igual arranca en el primero y sigue tras esperar");
        b = rango_de_prueba();
        std::vector<std::unique_ptr<Oyente>> todos;
        for (int p = b; p < b + lanzador::CUANTOS_PUERTOS; ++p) todos.push_back(std::make_unique<Oyente>(p, true));
        Lanzamiento l;
        l.arrancar(con_puertos(b));
        espera_respaldo_en_navegador(l, b);
        EXPECT_TRUE(l.en_el_log("\nsirviendo en " + url(b) + " · código: de la app\n")) << l.log();
        EXPECT_FALSE(l.en_el_log("puerto " + std::to_string(b) + " lo tiene")) << l.log();
    }
}

namespace {

const std::string PAGINA_FUENTE = "<p>página de la fuente</p><script>{{DATOS_PAGINA}}</script>\n";

// A file of the installed static folder, as /static/... path.
std::string un_estatico() {
    std::string dir = fsu::real_path(std::string(SONDERAL_TESTS_DIR) + "/../static");
    for (auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file()) return "/static/" + std::filesystem::relative(e.path(), dir).string();
    return "";
}

void escribir(const std::string& path, const std::string& data) {
    fsu::make_dirs(fsu::dirname(path));
    std::ofstream(path) << data;
}

}  // namespace

// The development-source switch: the marker, the server's source beside it,
// the page topped up from the installed files, and the fallback to them.
TEST(Lanzador, CodigoFuente) {
    struct Caso {
        const char* nombre;
        bool marca, servidor, plantilla, estaticos, plantilla_rota;
        bool desde_fuente;      // the log says "fuente …"
        bool pagina_de_fuente;  // GET / gives the source folder's template
        bool fallo;             // "falló el código fuente…" logged
    };
    const std::vector<Caso> casos = {
        {"fuente completa", true, true, true, true, false, true, true, false},
        {"marca sin el servidor: modo normal", true, false, true, true, false, false, false, false},
        {"sin marca", false, true, true, true, false, false, false, false},
        {"a la fuente le faltan los estáticos", true, true, true, false, false, true, true, false},
        {"a la fuente le falta la plantilla", true, true, false, true, false, true, false, false},
        {"plantilla ilegible: la de la app", true, true, true, true, true, true, false, true},
    };
    const std::string estatico = un_estatico();
    ASSERT_FALSE(estatico.empty());
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        Lanzamiento l;
        std::string fuente = l.home.sub("sonderal");
        if (c.marca) escribir(fuente + "/USAR-CODIGO-FUENTE", "");
        if (c.servidor) escribir(fuente + "/src/app/server.cpp", "// fuente\n");
        if (c.plantilla_rota) fsu::make_dirs(fuente + "/templates/index.html");
        else if (c.plantilla) escribir(fuente + "/templates/index.html", PAGINA_FUENTE);
        if (c.estaticos) escribir(fuente + "/static/propio.css", "body{}");
        int b = rango_de_prueba();
        l.arrancar(con_puertos(b));
        espera_respaldo_en_navegador(l, b);

        EXPECT_TRUE(l.en_el_log("\nsirviendo en " + url(b) + " · código: " +
                                (c.desde_fuente ? "fuente " + fuente : std::string("de la app")) + "\n"))
            << l.log();
        EXPECT_EQ(l.en_el_log("\nfalló el código fuente, uso el de la app:\n"), c.fallo) << l.log();
        httplib::Client cli("127.0.0.1", b);
        cli.set_read_timeout(60, 0);  // a loaded machine running the tests side by side
        auto pagina = cli.Get("/");
        ASSERT_TRUE(pagina);
        EXPECT_EQ(pagina->status, 200);
        EXPECT_EQ(pagina->body.find("página de la fuente") != std::string::npos, c.pagina_de_fuente);
        // Static files come from the source folder when it has them, else from the app.
        auto propio = cli.Get("/static/propio.css");
        auto de_la_app = cli.Get(estatico.c_str());
        ASSERT_TRUE(propio && de_la_app);
        bool estaticos_de_fuente = c.desde_fuente && c.estaticos && !c.fallo;
        EXPECT_EQ(propio->status, estaticos_de_fuente ? 200 : 500);
        EXPECT_EQ(de_la_app->status, estaticos_de_fuente ? 500 : 200);
    }
}

// A failure during start-up is logged and shown, and the process ends with an error.
TEST(Lanzador, FallaAlArrancar) {
    Lanzamiento l;
    l.arrancar({{"SONDERAL_ROOT", "/no/existe/sonderal"}});
    ASSERT_TRUE(l.termina(20));
    EXPECT_EQ(l.estado, 1);
    EXPECT_TRUE(l.en_el_log("\nno pudo arrancar:\nruntime_error: no se pudo entrar en la carpeta /no/existe/sonderal"))
        << l.log();
    EXPECT_EQ(l.fakes.llamadas("zenity"),
              (std::vector<Args>{{"--info", "--no-markup", "--title=SONDERAL",
                                  "--text=No pudo arrancar. El detalle quedó en " + l.home.path +
                                      "/Library/Logs/SONDERAL.log"}}));
}

#ifndef __APPLE__
namespace {

// An X server of the test's own, so the window shows nowhere and the test
// runs where there is no desktop.
struct Xvfb {
    pid_t pid = -1;
    std::string display;
    Xvfb() {
        int p[2];
        if (::pipe(p) != 0) return;
        const std::string fd = std::to_string(p[1]);
        pid = ::fork();
        if (pid == 0) {
#ifdef __linux__
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
            ::close(p[0]);
            int nul = ::open("/dev/null", O_WRONLY);
            ::dup2(nul, 1);
            ::dup2(nul, 2);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
                     (char*)nullptr);
            ::_exit(127);
        }
        ::close(p[1]);
        std::string n;
        char ch;
        while (::read(p[0], &ch, 1) == 1 && ch != '\n') n.push_back(ch);
        ::close(p[0]);
        if (!n.empty()) display = ":" + n;
    }
    ~Xvfb() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// The top-level window whose name is `titulo`, or 0.
Window ventana_llamada(Display* d, const std::string& titulo) {
    Window root_ret, parent, *hijos = nullptr;
    unsigned n = 0;
    Window hallada = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &hijos, &n)) return 0;
    for (unsigned i = 0; i < n && !hallada; ++i) {
        char* nombre = nullptr;
        if (XFetchName(d, hijos[i], &nombre) && nombre) {
            if (titulo == nombre) hallada = hijos[i];
            XFree(nombre);
        }
    }
    if (hijos) XFree(hijos);
    return hallada;
}

// What a window manager sends when the user clicks the close button.
void pedir_cierre(Display* d, Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    XFlush(d);
}

// Distinct colours of a screenshot: 1 or 2 for an empty window, hundreds once
// the page with its text is drawn.
int colores(const std::string& png) {
    auto r = proc::run({"convert", png, "-format", "%k", "info:"});
    return r.status == 0 ? std::atoi(r.out.c_str()) : -1;
}

}  // namespace

// The real window under Xvfb: it shows the page, has the agreed size, and
// closing it ends the process with "ventana cerrada".
TEST(Lanzador, VentanaConLaPagina) {
    Xvfb x;
    ASSERT_FALSE(x.display.empty()) << "hace falta Xvfb (paquete xvfb)";
    ASSERT_TRUE(proc::which("import") && proc::which("convert")) << "hace falta ImageMagick (paquete imagemagick)";
    // Windows come and go while the tree is read: an error about one that is
    // already gone must not end the test (Xlib's own handler exits).
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Display* d = XOpenDisplay(x.display.c_str());
    ASSERT_NE(d, nullptr);
    std::unique_ptr<Display, int (*)(Display*)> cerrar_display(d, XCloseDisplay);

    Lanzamiento l;
    int b = rango_de_prueba();
    auto env = con_puertos(b);
    env["DISPLAY"] = x.display;
    l.arrancar(env);

    // Found by its title once shown: mapped, with its size hints set.
    Window w = 0;
    XWindowAttributes at{};
    XSizeHints hints{};
    ASSERT_TRUE(hasta(60, [&] {
        long dadas = 0;
        w = ventana_llamada(d, "SONDERAL");
        return w && XGetWindowAttributes(d, w, &at) && at.map_state == IsViewable &&
               XGetWMNormalHints(d, w, &hints, &dadas) && (hints.flags & PMinSize);
    })) << l.log() << testenv::read_text(l.home.sub("salida.txt"));
    EXPECT_EQ(at.width, 1500);
    EXPECT_EQ(at.height, 940);
    EXPECT_EQ(hints.min_width, 1100);
    EXPECT_EQ(hints.min_height, 700);

    // The page is drawn once the screenshot holds text, not one flat colour.
    std::string dir = std::string(SONDERAL_BIN_DIR) + "/artefactos";
    fsu::make_dirs(dir);
    std::string foto = dir + "/ventana.png";
    int n = 0, antes = -1;
    hasta(120, [&] {
        proc::run({"import", "-display", x.display, "-window", "root", foto});
        antes = n;
        n = colores(foto);
        // Drawn, and settled: the same count one shot later (the script has run).
        if (n > 50 && n == antes) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return false;
    });
    EXPECT_GT(n, 50) << "la ventana quedó en blanco; ver " << foto;

    pedir_cierre(d, w);
    ASSERT_TRUE(l.termina(30)) << l.log();
    EXPECT_EQ(l.estado, 0);
    EXPECT_TRUE(l.log().ends_with("sirviendo en " + url(b) + " · código: de la app\nventana cerrada\n")) << l.log();
    EXPECT_TRUE(l.fakes.llamadas("xdg-open").empty());
    EXPECT_TRUE(l.fakes.llamadas("zenity").empty());
}
#endif
