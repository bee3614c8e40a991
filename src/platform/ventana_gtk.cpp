// The window on Linux: a GTK 3 window holding a WebKitGTK web view.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>

#include "platform/ventana.hpp"

namespace platform {

namespace {

const char* const COMPONENTE = "ventana nativa (GTK 3 + WebKitGTK 4.1)";
// Created once by cargar_ventana and used by abrir_ventana; it stays null when loading failed,
// which makes abrir_ventana a no-op.
WebKitWebView* vista = nullptr;

std::string variable(const char* name) {
    const char* v = std::getenv(name);
    // An unset or empty variable shows as a placeholder, so the log line still names both display
    // variables.
    return v && *v ? v : "(sin definir)";
}

}  // namespace

std::optional<std::string> cargar_ventana(int& argc, char**& argv) {
    // gtk_init_check fails instead of exiting when no display can be opened, which lets the caller
    // log the reason and fall back.
    if (!gtk_init_check(&argc, &argv))
        return std::string(COMPONENTE) + "\nno se pudo abrir la pantalla (DISPLAY=" + variable("DISPLAY") +
               ", WAYLAND_DISPLAY=" + variable("WAYLAND_DISPLAY") + ")";
    GtkWidget* w = webkit_web_view_new();
    if (!w || !WEBKIT_IS_WEB_VIEW(w)) return std::string(COMPONENTE) + "\nno se pudo crear la vista web";
    // The sink turns the new widget's floating reference into an owned one, so the view lives on
    // until it is put into the window.
    vista = WEBKIT_WEB_VIEW(g_object_ref_sink(w));
    return std::nullopt;
}

void abrir_ventana(const Ventana& v) {
    if (!vista) return;
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gw = GTK_WINDOW(win);
    gtk_window_set_title(gw, v.titulo.c_str());
    gtk_window_set_default_size(gw, v.ancho, v.alto);
    GdkGeometry g{};
    g.min_width = v.min_ancho;
    g.min_height = v.min_alto;
    gtk_window_set_geometry_hints(gw, nullptr, &g, GDK_HINT_MIN_SIZE);

    // The same colour behind the page and around it, so nothing flashes white
    // before the page draws.
    GdkRGBA fondo;
    if (gdk_rgba_parse(&fondo, v.fondo.c_str())) webkit_web_view_set_background_color(vista, &fondo);
    GtkCssProvider* css = gtk_css_provider_new();
    std::string regla = "window { background-color: " + v.fondo + "; }";
    gtk_css_provider_load_from_data(css, regla.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The style context keeps its own reference to the provider, so this one can be dropped here.
    g_object_unref(css);

    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(vista), v.herramientas);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(vista));
    // Closing the window ends gtk_main, and that is what lets abrir_ventana return.
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(vista, v.url.c_str());
    gtk_widget_show_all(win);
    gtk_main();
}

}  // namespace platform
