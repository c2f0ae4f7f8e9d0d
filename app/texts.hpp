#pragma once
// User-visible and log texts of the application shell.

namespace tavimo::app::texts {

inline constexpr const char* kPanic = "pânico: o app vai encerrar";
inline constexpr const char* kStarted = "tavimo-app iniciado";
inline constexpr const char* kRelaunched = "reaberto pelo instalador depois da atualização";
inline constexpr const char* kPortablePlugins = "plugins do pacote portátil";
inline constexpr const char* kClockStep = "medição de latência ligada; passo mínimo do relógio de parede";
inline constexpr const char* kTelemetryDisabled = "telemetria em disco desativada";
inline constexpr const char* kTelemetryFileFailed = "telemetria: arquivo não abriu";
inline constexpr const char* kNoWindowYet = "esta versão ainda não tem janela: use uma das opções de console";
inline constexpr const char* kSchemeRegistration = "registro do esquema tavimo://";
inline constexpr const char* kSingleInstanceUnavailable = "instância única indisponível: seguindo sem ela";
inline constexpr const char* kHandedOver = "app já aberto: link ou pedido para mostrar a janela entregue a ele";
inline constexpr const char* kSwitchUnavailable = "{}: não disponível nesta versão\n";

}  // namespace tavimo::app::texts
