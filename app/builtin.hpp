#pragma once
// Built-in addresses and identifiers, kept in one place.

namespace tavimo::app {

// The room server used when none is given (25 characters).
inline constexpr const char* kDefaultServerAddress = "wss://sala.tavimo-app.net";
inline constexpr const char* kDefaultRoom = "demo";
// The Discord application whose rich presence the program publishes.
inline constexpr const char* kDiscordApplicationId = "1318754032904151040";

}  // namespace tavimo::app

namespace tavimo::app {

// The id under which notifications are shown; the menu entry carries it.
inline constexpr const char* kNotificationId = "net.tavimo-app.Tavimo";

}  // namespace tavimo::app
