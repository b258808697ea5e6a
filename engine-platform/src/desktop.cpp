// The desktop's preferences through GIO: the portal's Settings interface on the session bus, and
// GSettings with whatever backend the desktop configured; the XSETTINGS theme stands in for a
// portal without a colour scheme.
#include "engine-platform/src/desktop.h"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <utility>
#include <variant>

#include "engine-platform/src/x11.h"

namespace engine_platform::desktop {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr std::string_view kAppearance = "org.freedesktop.appearance";
constexpr std::string_view kColorSchemeKey = "color-scheme";
// A portal that does not answer within this keeps the loop from starting no longer.
constexpr int kPortalTimeoutMillis = 1000;

// The XSETTINGS name of the desktop's theme; dark themes end their names so.
constexpr std::string_view kThemeNameSetting = "Net/ThemeName";
constexpr std::string_view kDarkThemeSuffix = "-dark";

constexpr const char* kWmSchema = "org.gnome.desktop.wm.preferences";
constexpr const char* kDoubleClickKey = "action-double-click-titlebar";

// Without a configured session bus GIO would try to launch one; we only use one that runs.
bool session_bus_configured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ignored;
  return runtime && *runtime &&
         std::filesystem::exists(std::filesystem::path(runtime) / "bus", ignored);
}

// Portals before the ReadOne method wrap the value in one more variant.
std::optional<ColorScheme> scheme_of(GVariant* value) {
  GVariant* v = g_variant_ref(value);
  while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  std::optional<ColorScheme> scheme;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
    switch (g_variant_get_uint32(v)) {
      case 1:
        scheme = ColorScheme::Dark;
        break;
      case 2:
        scheme = ColorScheme::Light;
        break;
      default:  // 0, and values newer than we know
        scheme = ColorScheme::NoPreference;
        break;
    }
  }
  g_variant_unref(v);
  return scheme;
}

}  // namespace

struct ColorSchemeWatch::State {
  GMainContext* context = nullptr;
  GDBusConnection* bus = nullptr;
  guint subscription = 0;
  std::optional<ColorScheme> scheme;
  bool changed = false;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (bus) {
      if (subscription) g_dbus_connection_signal_unsubscribe(bus, subscription);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (context) {
      while (g_main_context_iteration(context, FALSE)) {
      }
      g_main_context_unref(context);
    }
  }

  void take_signals() {
    while (g_main_context_iteration(context, FALSE)) {
    }
  }

  // Asks the portal; the first version's Read is kept by every portal, but a minimal one may
  // offer only its successor ReadOne.
  void read() {
    for (const char* method : {"Read", "ReadOne"}) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus, kPortalName, kPortalPath, kSettingsInterface, method,
          g_variant_new("(ss)", kAppearance.data(), kColorSchemeKey.data()), G_VARIANT_TYPE("(v)"),
          G_DBUS_CALL_FLAGS_NONE, kPortalTimeoutMillis, nullptr, nullptr);
      if (!reply) continue;
      GVariant* value = g_variant_get_child_value(reply, 0);
      scheme = scheme_of(value);
      g_variant_unref(value);
      g_variant_unref(reply);
      return;
    }
  }
};

namespace {

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
  auto* state = static_cast<ColorSchemeWatch::State*>(data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* space = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
  if (kAppearance == space && kColorSchemeKey == key) {
    std::optional<ColorScheme> scheme = scheme_of(value);
    if (scheme && scheme != state->scheme) {
      state->scheme = scheme;
      state->changed = true;
    }
  }
  g_variant_unref(value);
}

}  // namespace

std::unique_ptr<ColorSchemeWatch> ColorSchemeWatch::start() {
  if (!session_bus_configured()) return nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address) return nullptr;
  auto state = std::make_unique<State>();
  // A connection of our own: the shared one ends the process when the bus goes away.
  state->bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (!state->bus) return nullptr;
  state->context = g_main_context_new();
  // Signals are handed to the context that was the thread's default when subscribing.
  g_main_context_push_thread_default(state->context);
  state->subscription = g_dbus_connection_signal_subscribe(
      state->bus, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath,
      kAppearance.data(), G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, state.get(), nullptr);
  g_main_context_pop_thread_default(state->context);
  state->read();
  return std::unique_ptr<ColorSchemeWatch>(new ColorSchemeWatch(std::move(state)));
}

ColorSchemeWatch::ColorSchemeWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
ColorSchemeWatch::~ColorSchemeWatch() = default;

std::optional<ColorScheme> ColorSchemeWatch::current() {
  state_->take_signals();
  // A portal that started after us has not signalled anything yet.
  if (!state_->scheme) state_->read();
  return state_->scheme;
}

bool ColorSchemeWatch::poll() {
  state_->take_signals();
  return std::exchange(state_->changed, false);
}

std::optional<bool> prefers_dark(ColorSchemeWatch* scheme_watch) {
  std::optional<ColorScheme> scheme = scheme_watch ? scheme_watch->current() : std::nullopt;
  if (scheme == ColorScheme::Dark) return true;
  if (scheme == ColorScheme::Light) return false;
  // Without a preference from the portal, the desktop's theme may still be a dark one.
  auto theme = x11::read_xsettings(kThemeNameSetting);
  if (const auto* name = theme ? std::get_if<std::string>(&*theme) : nullptr) {
    return name->ends_with(kDarkThemeSuffix);
  }
  if (scheme) return false;
  return std::nullopt;
}

std::optional<std::string> titlebar_double_click_setting() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return std::nullopt;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kWmSchema, TRUE);
  if (!schema) return std::nullopt;
  std::optional<std::string> result;
  if (g_settings_schema_has_key(schema, kDoubleClickKey)) {
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    gchar* value = g_settings_get_string(settings, kDoubleClickKey);
    if (value) result = value;
    g_free(value);
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return result;
}

}  // namespace engine_platform::desktop
