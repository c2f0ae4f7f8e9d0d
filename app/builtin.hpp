#pragma once
// Built-in addresses and identifiers, kept in one place.
#include "app/settings/settings.hpp"

namespace tavimo::app {

// The room server used when none is given: the settings' default.
inline constexpr const char* kDefaultServerAddress = settings::kDefaultServerUrl.data();
inline constexpr const char* kDefaultRoom = "demo";
// The Discord application whose rich presence the program publishes.
inline constexpr const char* kDiscordApplicationId = "1318754032904151040";

}  // namespace tavimo::app

namespace tavimo::app {

// The id under which notifications are shown; the menu entry carries it.
inline constexpr const char* kNotificationId = "net.tavimo-app.Tavimo";

}  // namespace tavimo::app
