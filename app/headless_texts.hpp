/*
 * Holds the Portuguese messages that the argument parser and the two headless drivers print. Those
 * with placeholders are fmt format strings handed over through fmt::runtime, so the compiler does
 * not check them: a placeholder without an argument, or with a format its argument does not
 * support, throws while the program runs. The number, order and types of placeholders must
 * therefore change together with the call that fills them. Texts that end in a newline are
 * complete lines; the others are pieces set inside another line or given to the log.
 */
#pragma once
// Console texts of the headless viewer and publisher.

namespace tavimo::app::texts {

inline constexpr const char* kUnknownCodec = "codec desconhecido: {} (use h264, h265, vp9 ou av1)\n";
inline constexpr const char* kUnknownAudio = "áudio desconhecido: {} (use audio ou mudo)\n";
inline constexpr const char* kUnknownLayers = "camadas desconhecido: {} (use camadas ou simples)\n";
inline constexpr const char* kUnknownMode = "modo desconhecido: {} (use normal ou controle)\n";
// Takes the argument as typed, then the limit for the mode: 150 in normal mode prints "fps
// inválido: 150 (use 1 a 120)".
inline constexpr const char* kBadFps = "fps inválido: {} (use 1 a {})\n";
inline constexpr const char* kUnknownColour = "cor desconhecida: {} (use sdr ou hdr)\n";

inline constexpr const char* kSessionUnavailable = "sessão indisponível\n";
inline constexpr const char* kNotJoined = "não entrou na sala\n";
inline constexpr const char* kNobodyStreaming = "ninguém transmitindo na sala\n";
inline constexpr const char* kInputQueueFull = "fila de entrada cheia: lote descartado\n";
inline constexpr const char* kNoMonitor = "nenhum monitor encontrado\n";

// Has no newline because it goes to the logger, not to the console printer.
inline constexpr const char* kKeyhookUnavailable = "gancho de teclado de teste: não iniciado (controle remoto ainda não disponível)";

// Viewer, while it runs.
inline constexpr const char* kPongLine = "controle: rtt={:.2f} ms relógio={} µs pings={} pongs={}\n";
// The captured, skipped, p50 and loss values arrive already turned into text, "None" when absent,
// so a numeric format on those placeholders would throw.
inline constexpr const char* kHostStatsLine =
    "estatísticas do host: janela={} ms alvo={} enviados={} capturados={} pulados={} descartados={} host_p50={} "
    "perda_envio={} chegam={}/s\n";
inline constexpr const char* kInputLine =
    "entrada: p50={:.2f} ms p95={:.2f} ms (n={}) enviadas={} injetadas={} cursor_visivel={} cursor_mostrado={} forma={}\n";
// Used when the counts changed but the status holds no latency figures.
inline constexpr const char* kInputLineEmpty = "entrada: sem amostras neste segundo; enviadas={} injetadas={}\n";

// The viewer prints this after at least 2 seconds without a new frame, so the number starts at
// 2.0.
inline constexpr const char* kNoFrameFor = "nenhum quadro novo há {:.1f} s\n";
inline constexpr const char* kFramesBack = "quadros de volta após {:.1f} s\n";

// Viewer summary.
inline constexpr const char* kNothingWatched = "resumo: nada assistido\n";
inline constexpr const char* kLastFrameLevel = "último quadro: brilho médio {:.1f}/255\n";
inline constexpr const char* kLastFrameGpu = "último quadro: na GPU (sem leitura de brilho no headless)\n";
// The run of spaces is part of the literal and is printed. The rtt is passed as text, so its
// placeholder has no precision.
inline constexpr const char* kViewerSummary =
    "resumo: estado={} recepção={} codec={} {}x{} quadros decodificados={} fps={:.1f}                  "
    "bitrate={} kb/s pacotes={} perda={:.1f}% jitter={:.1f} ms rtt={} nacks={} plis={}\n";
// This and the next text fill the "recepção" field above, chosen by the stream's low-latency flag.
inline constexpr const char* kNoJitterBuffer = "controle remoto (sem jitter buffer)";
inline constexpr const char* kWithJitterBuffer = "com jitter buffer";
inline constexpr const char* kLayerLine = "camada: {} (disponíveis: {})\n";
inline constexpr const char* kAudioLine = "áudio: {}\n";
// Formatted first and then set into kAudioLine as plain text; without audio, kNo takes its place.
inline constexpr const char* kAudioYes = "sim ({} kb/s)";
inline constexpr const char* kLevelLine = "nível: {} dB (pico {} dB)\n";
// The last four placeholders receive the word "None", so they must stay plain.
inline constexpr const char* kAudioStatsLine =
    "áudio: perda={:.1f}% jitter={:.1f} ms nacks={} tocados={} perdidos={} atrasados={}\n";
inline constexpr const char* kControlRtt = "controle rtt p50={:.2f} ms p95={:.2f} ms n={}\n";
inline constexpr const char* kNoPong = "controle: nenhum pong recebido\n";
inline constexpr const char* kSynthPadSummary = "controle sintético {}: {} estados enviados\n";
inline constexpr const char* kRefusals = "recusas do host: {} (última: {})\n";
inline constexpr const char* kInputTotals = "entrada: enviadas={} injetadas={}\n";

// Publisher.
inline constexpr const char* kNoTestWindow = "janela de teste: não criada\n";
inline constexpr const char* kTestWindowForeground =
    "janela de teste no centro do monitor capturado; em primeiro plano: {}\n";
inline constexpr const char* kGuardLine = "guarda: recusadas={} filtradas={} injetadas={}\n";
// Filled from a six-value array in index order, so moving a label here without its index would
// mislabel the counts.
inline constexpr const char* kTestWindowLine =
    "janela de teste: cliques={} rodas={} teclas={} filtradas_no_laço: cliques={} rodas={} teclas={}\n";
// The last placeholder takes the name of the environment variable that switched automatic granting
// on.
inline constexpr const char* kAutoGranted = "pedido de controle de {} ({}): concedido ({})\n";
inline constexpr const char* kPublisherSummary =
    "resumo: rota={} conectado={} pacotes={} descartados={} keyframes={} fps={:.1f} bitrate={} kb/s pico={} kb/s "
    "audio={} ({} kb/s)\n";
inline constexpr const char* kLayersLine = "camadas: {} uplink={}\n";
// A piece for the uplink field of kLayersLine. The value is printed undivided, unlike the bit
// rates in the summary.
inline constexpr const char* kUplinkLimited = "limitado a {} kb/s";
inline constexpr const char* kUplinkFree = "livre";
inline constexpr const char* kViewersLine = "espectadores: {}\n";

inline constexpr const char* kNone = "None";
inline constexpr const char* kYes = "sim";
inline constexpr const char* kNo = "não";

}  // namespace tavimo::app::texts
