/*
 * Keeps the texts as compile-time views of string literals, valid for the whole run and readable
 * from any thread. Many are fmt patterns whose `{}` fields are filled by position, so a pattern
 * and the arguments at its call must change together. transmission_start.cpp passes its patterns
 * through fmt::runtime, which moves the check to run time: a missing argument throws there instead
 * of failing the build. Others are fragments that complete another pattern and carry their own
 * spacing.
 */
#pragma once
// The user-visible and log texts of the capture and publishing side, written once.
#include <string_view>

namespace tavimo::capture::texts {

// Monitor HDR state lines.
inline constexpr std::string_view kSdrState = "SDR · {} bits";
// `{:.0f}` rounds to whole nits, so 1015.6 reads 1016. It needs a floating-point argument: fmt
// rejects an integer with this format.
inline constexpr std::string_view kHdrState = "HDR ligado · até {:.0f} nits · branco SDR {}";

// Pipeline and camera preview starts.
inline constexpr std::string_view kNotAPipeline = "a descrição não gerou um pipeline";
inline constexpr std::string_view kPreviewSinkMissing = "appsink da prévia não encontrado";
inline constexpr std::string_view kCameraDidNotOpen = "a câmera não abriu";

// Publishing.
inline constexpr std::string_view kSourceGone = "A fonte escolhida não está mais disponível";
inline constexpr std::string_view kSinkMissing = "appsink {} não encontrado";
// The element name is part of this text, while kSinkMissing takes its name as an argument;
// renaming the element means editing the text too.
inline constexpr std::string_view kAppsrcMissing = "appsrc capture_source não encontrado";
inline constexpr std::string_view kMonitorNotHdr = "o monitor não está em HDR: transmitindo em SDR";
// The field follows "ao", so it needs a masculine noun or a name that reads well after it.
inline constexpr std::string_view kOwnCaptureOff = "captura DXGI própria desligada: de volta ao {}";
inline constexpr std::string_view kOwnCaptureUnavailable = "captura própria indisponível nesta plataforma";
inline constexpr std::string_view kStateUnchanged = "o pipeline não mudou de estado";
inline constexpr std::string_view kNoBus = "pipeline sem bus";
inline constexpr std::string_view kPipelineLog = "pipeline";

// Transmission start.
inline constexpr std::string_view kHdrNeedsCodec = "H.264 não transmite HDR: escolha H.265 ou AV1";
// plan_transmission fills this with the name of the requested codec, not with an encoder factory.
inline constexpr std::string_view kNoUsableEncoder = "nenhum codificador {} utilizável";
// A warning, not a refusal: plan_transmission adds it to the plan's lines and goes on.
inline constexpr std::string_view kSoftwareH265 = "H.265 por software (x265enc): pesado — se houver quedas, use H.264 ou hardware";
// Added when there is no SFU and the main encoder is software; no light layer is planned then.
inline constexpr std::string_view kNoLightEncoder = "sem codificador de hardware: quem chegar por relay recebe a camada de cima";
// The summary of the light layer comes first, then its encoder factory in parentheses.
inline constexpr std::string_view kLightLayer = "camada leve para quem chegar por relay: {} ({})";
// This text and the next two are alternatives. plan_transmission puts at most one in
// `layer_notice`, when layers were allowed but no rids came out; this one stands for a source of
// unknown size.
inline constexpr std::string_view kSystemPickedScreen = "tela escolhida no sistema: transmitindo uma camada só";
inline constexpr std::string_view kSourceTooSmall = "fonte pequena demais para camadas: transmitindo uma só";
inline constexpr std::string_view kLayersNeedHardware = "camadas exigem codificador de hardware: transmitindo uma só";
inline constexpr std::string_view kSequenceAdvance = "teste: contadores de pacotes começando em {} ({})";
// The last two fields touch, so the third must bring its own leading space, as kWithOpus does.
// Without audio it is filled with nothing and the line ends after the encoder.
inline constexpr std::string_view kTransmitting = "transmitindo {} com {}{}";
inline constexpr std::string_view kWithOpus = " e áudio Opus";
// The first field takes the labels already joined into one string; the second is the frame rate.
inline constexpr std::string_view kLayersLine = "camadas: {}, {} fps";

// Answers.
inline constexpr std::string_view kAnswerAccepted = "answer aceita, payload {}{}";
// The last field touches the payload number, so its text must start with a separator, as
// kAnswerAudio and kAnswerNoAudio do. Payload 96 with audio 111 reads "payload 96, áudio 111".
inline constexpr std::string_view kDirectAnswerAccepted = "answer aceita (época {}), payload {}{}";
inline constexpr std::string_view kAnswerAudio = ", áudio {}";
inline constexpr std::string_view kAnswerNoAudio = " (sem áudio: {})";

// Transmit side: stand-ins, stop, live changes.
inline constexpr std::string_view kMixerStandIn = "mixer de áudio ainda não disponível nesta plataforma: transmitindo sem som";
inline constexpr std::string_view kMixerUnavailable = "mixer de áudio indisponível nesta plataforma";
inline constexpr std::string_view kInjectorUnavailable = "injeção de entrada indisponível nesta plataforma";
inline constexpr std::string_view kTransmissionStopped = "transmissão parada";
// The field is the reason for the failure, placed after the colon.
inline constexpr std::string_view kUnpublishNotSent = "unpublish não enviado: {}";
inline constexpr std::string_view kPipelineToNull = "pipeline to null";
inline constexpr std::string_view kNotTransmitting = "não estou transmitindo";

// Live changes: refusals and preparation failures.
inline constexpr std::string_view kLiveChangeRefused = "não foi possível alterar a transmissão: {}";
inline constexpr std::string_view kPublicationChanged = "A publicação mudou durante a preparação";
// Says the earlier configuration is already back, so it is true only after the restore has been
// done.
inline constexpr std::string_view kNotConfirmed = "O servidor não confirmou a alteração; configuração anterior restaurada";
// Unlike kNotConfirmed, this leaves the outcome open: the configuration in effect is still being
// asked for, and nothing is said to be restored.
inline constexpr std::string_view kConfirmationLate =
    "Confirmação atrasada; consultando a configuração efetiva. A transmissão continua.";
// The request comes first, then the revision. Two numbers swapped by mistake would still format
// without an error.
inline constexpr std::string_view kChangeApplied = "transmissão alterada: pedido {}, revisão {}";
// Takes a reason in lower case after the colon, for example kSwitchOneMonitor: "trocar de monitor:
// só há um monitor".
inline constexpr std::string_view kSwitchRefused = "trocar de monitor: {}";
inline constexpr std::string_view kSwitchChangePending = "uma alteração está em andamento";
inline constexpr std::string_view kSwitchNotMonitor = "a fonte atual não é um monitor";
inline constexpr std::string_view kSwitchOneMonitor = "só há um monitor";
inline constexpr std::string_view kSwitching = "trocando para o monitor {}";
inline constexpr std::string_view kRestartPreparing = "preparando reinício de captura ({})";
// Differs from kRestartFailed in blaming repeated failures; both tell the user that the
// transmission has ended.
inline constexpr std::string_view kRestartRepeated = "captura falhou repetidamente; transmissão encerrada";
inline constexpr std::string_view kRestartFailed = "captura falhou; transmissão encerrada";
inline constexpr std::string_view kNoLiveUpdates = "O servidor não oferece alterações ao vivo";
inline constexpr std::string_view kNoActiveTransmission = "Não há transmissão ativa";
// The same condition as kSwitchChangePending, but worded as a sentence of its own rather than as
// the end of another text.
inline constexpr std::string_view kChangeInProgress = "Uma alteração já está em andamento";
// A passing state, as is kAwaitingInitialProfile: the same request may be accepted later.
inline constexpr std::string_view kAwaitingPublication = "Aguardando confirmação da publicação";
// Sends the user back to the panel because the values shown there belong to an earlier revision.
inline constexpr std::string_view kRevisionChanged = "A configuração mudou; abra o painel novamente";
// This text and the next two name what a live change cannot alter: codec and layers, mode, and
// colour.
inline constexpr std::string_view kCodecLayersFixed = "Codec e multicamadas ficam fixos durante a transmissão";
inline constexpr std::string_view kModeFixed = "O modo (controle remoto) fica fixo durante a transmissão";
inline constexpr std::string_view kColorFixed = "A cor (SDR/HDR) fica fixa durante a transmissão";
// Names no limits, so the ranges can change without touching the text, but the user is not told
// which value was out of range.
inline constexpr std::string_view kOutOfRange = "Resolução, FPS ou bitrate fora do intervalo permitido";
inline constexpr std::string_view kAudioUnavailable = "Áudio da fonte indisponível nesta publicação";
inline constexpr std::string_view kSourceNotMeasured = "Não foi possível medir a fonte escolhida";
inline constexpr std::string_view kAwaitingInitialProfile = "Aguardando o perfil da captura inicial";
inline constexpr std::string_view kChangeCancelled = "Alteração cancelada";
// Promises that the earlier transmission goes on, so it fits only while that one is still running.
inline constexpr std::string_view kNoFramesInTime = "A nova captura não produziu quadros a tempo; a transmissão anterior continua";
inline constexpr std::string_view kNewCaptureFailed = "Falha na nova captura: {}";
// Exceeding the preparation limit and losing packets during preparation have separate texts, so
// the user can tell the two causes apart.
inline constexpr std::string_view kPreparationLimit = "Limite de preparação da captura excedido";
inline constexpr std::string_view kPreparationDropped = "A nova captura perdeu pacotes na preparação";
inline constexpr std::string_view kProfileWouldChange = "A configuração exige mudar o perfil negociado do codec";
// The field carries the cause; kChangeCancelled is the text without one.
inline constexpr std::string_view kPreparationInterrupted = "Preparação interrompida: {}";

}  // namespace tavimo::capture::texts

namespace tavimo::capture::texts {

// Own desktop capture: frame pool and cursor.
inline constexpr std::string_view kPoolCaps = "caps do pool D3D11: {}";
inline constexpr std::string_view kPoolNotCreated = "pool D3D11 não pôde ser criado";
// Needs a reason after the colon. With kPoolConfigRefusedWhy it reads "pool D3D11: configuração
// recusada: Failed to set config".
inline constexpr std::string_view kPoolConfigRefused = "pool D3D11: configuração recusada: {}";
inline constexpr std::string_view kPoolConfigRefusedWhy = "Failed to set config";
// Pairs with kPoolActivationRefusedWhy in the same way. Configuring and activating a pool are
// separate steps, and the text tells which one failed.
inline constexpr std::string_view kPoolActivationRefused = "pool D3D11: ativação recusada: {}";
inline constexpr std::string_view kPoolActivationRefusedWhy = "Failed to activate buffer pool";
inline constexpr std::string_view kCursorCaps = "caps do cursor: {}";
inline constexpr std::string_view kCursorPoolEmpty = "pool do cursor sem buffer";
// Says that the frame goes out without the cursor because its shape kind is unknown. The next two
// report the same result, one without a cause and one for a masked cursor.
inline constexpr std::string_view kCursorUnknownKind = "captura DXGI: forma de cursor desconhecida, não composta";
inline constexpr std::string_view kCursorNotComposed = "captura DXGI: cursor não composto";
inline constexpr std::string_view kMaskedCursorNotComposed = "captura DXGI: cursor com máscara não composto";
// Fewer shape bytes arrived than were announced; reading by the announced size would run past the
// end.
inline constexpr std::string_view kCursorShapeShort = "forma do cursor menor que o anunciado";
inline constexpr std::string_view kCursorConverterRefused = "captura DXGI: o conversor recusou o cursor";

}  // namespace tavimo::capture::texts

namespace tavimo::capture::texts {

// HDR pass.
inline constexpr std::string_view kHdrOddSize = "P010 precisa de largura e altura pares ({}x{})";
// The wanted size comes first and the actual one in parentheses, each as width then height: "a
// origem não é FP16 de 1920x1080 (2560x1440)".
inline constexpr std::string_view kHdrSourceMismatch = "a origem não é FP16 de {}x{} ({}x{})";

}  // namespace tavimo::capture::texts

namespace tavimo::capture::texts {

// HDR probe command.
inline constexpr std::string_view kProbeMonitors = "telas:\n";
// Like the other probe texts that end in a line break, this is a whole output line, so nothing
// must be added after it. Those without a break are fragments or error texts.
inline constexpr std::string_view kProbeMonitorLine = "  {} ({}, {}): {}\n";
inline constexpr std::string_view kProbeMonitor = "monitor sondado: ({}, {}) {}\n";
// Has no line break, so it can fill the last field of kProbeMonitorLine or kProbeMonitor, as can
// kProbeMonitorUnknown when nothing is known of the screen.
inline constexpr std::string_view kProbeMonitorKnown = "{} · {}";
inline constexpr std::string_view kProbeMonitorUnknown = "(tela desconhecida)";
// 1.0 in scRGB is 80 nits, so an SDR white of 240 nits must be passed as 3.0 and prints 3.000; the
// text does no division.
inline constexpr std::string_view kProbeSdrWhite = "branco SDR esperado em scRGB: {:.3f} (= branco SDR / 80 nits)\n";
// Takes the same peak twice, first as a ratio and then in nits: 1000 nits prints 12.500 and 1000.
inline constexpr std::string_view kProbePeak = "pico do monitor em scRGB: {:.3f} (= {:.0f} nits / 80)\n";
inline constexpr std::string_view kProbeDpi = "processo marcado como DPI-aware por monitor (v2)\n";
inline constexpr std::string_view kProbeDuplicationError = "duplicação: ERRO: {}\n";
inline constexpr std::string_view kProbeNoOutput = "nenhuma saída DXGI em ({}, {})";
// The square brackets are plain text to fmt. The format list is written out by hand, here and in
// the next text, so it must follow the list given to the call.
inline constexpr std::string_view kProbeDuplicate1Ok = "DuplicateOutput1([R16G16B16A16_FLOAT, B8G8R8A8_UNORM]): ok\n";
inline constexpr std::string_view kProbeDuplicate1Refused = "DuplicateOutput1([R16G16B16A16_FLOAT, B8G8R8A8_UNORM]): recusado: {}\n";
inline constexpr std::string_view kProbeDuplicateFailed = "DuplicateOutput: {}";
inline constexpr std::string_view kProbeDuplicateOk = "DuplicateOutput (simples): ok\n";
// DesktopImageInSystemMemory is a Win32 BOOL, which prints as 1 or 0 unless it is converted to
// bool first.
inline constexpr std::string_view kProbeFormat = "formato da duplicação: {} ({}×{}, DesktopImageInSystemMemory={})\n";
inline constexpr std::string_view kProbeNoFrame = "nenhum quadro em {} s (mova o mouse no monitor sondado)";
inline constexpr std::string_view kProbeAcquireFailed = "AcquireNextFrame: {}";
// The time is rounded to whole milliseconds. The last field counts the frames without an image
// that came before this one.
inline constexpr std::string_view kProbeAcquired =
    "quadro adquirido após {:.0f} ms (LastPresentTime={}, AccumulatedFrames={}, quadros sem imagem antes={})\n";
inline constexpr std::string_view kProbeWritten = "quadro gravado: {} ({} bytes)\n";
inline constexpr std::string_view kProbePathError = "{}: {}";
// Rows without padding make the file size width × height × bytes per pixel: 1920 × 1080 at 8 bytes
// is 16588800 bytes.
inline constexpr std::string_view kProbeDescription = "formato={} largura={} altura={} bytes_por_pixel={} ordem=linhas sem padding\n";
inline constexpr std::string_view kProbeLabelFp16 = "R16G16B16A16_FLOAT (FP16 scRGB)";
inline constexpr std::string_view kProbeLabelBgra8 = "B8G8R8A8_UNORM (BGRA8)";
inline constexpr std::string_view kProbeGpuStandIn = "GPU: formatos de superfície não sondados nesta plataforma\n";
// Takes seven values: three minima for R, G and B, then four maxima, since alpha has a maximum but
// no minimum.
inline constexpr std::string_view kProbeFp16MinMax = "FP16: mín RGB = ({:.4f}, {:.4f}, {:.4f}); máx RGBA = ({:.4f}, {:.4f}, {:.4f}, {:.4f})\n";
// The range excludes its lower bound and includes its upper one, so neighbouring ranges can share
// a bound without counting a pixel twice: 1.0 belongs to (0.0, 1.0], not to (1.0, 2.0]. The fixed
// widths line the rows up in columns.
inline constexpr std::string_view kProbeRange = "  máx(R,G,B) em ({:>5.1f}, {:>5.1f}]: {:>9} px ({:5.2f} %)\n";
// The open-ended range above the last bound. The bound has no fixed width here, but count and
// share keep the widths of kProbeRange.
inline constexpr std::string_view kProbeRangeAbove = "  máx(R,G,B) > {:.1f}: {:>9} px ({:5.2f} %)\n";
// The comma in "1,0" is part of the text, while the numbers that fmt fills in are printed with a
// point.
inline constexpr std::string_view kProbeNeutralHeader = "valores neutros (R≈G≈B) mais frequentes acima de 1,0:\n";
// The value and its nits are separate arguments: 2.50 goes with 200, at 80 nits per 1.0.
inline constexpr std::string_view kProbeNeutral = "  {:.2f} → {} px ({:.0f} nits em scRGB)\n";
// Takes the place of the rows when no value qualifies, so the header above is not left without an
// answer.
inline constexpr std::string_view kProbeNeutralNone = "  (nenhum)\n";
// The first field is the white itself, before the factor. With white at 3.000 the limit is 3.060,
// so pixels up to 2 % above white are not counted.
inline constexpr std::string_view kProbeAboveSdr = "pixels acima do branco SDR ({:.3f} × 1,02): {} px ({:.3f} %)\n";
// scRGB uses the BT.709 primaries, so a colour outside that gamut needs a negative amount of at
// least one of them.
inline constexpr std::string_view kProbeNegative = "pixels com algum canal negativo (cores fora do BT.709): {} px ({:.3f} %)\n";
// The peak is given as a ratio and in nits before the pixel count and its share, four arguments in
// all.
inline constexpr std::string_view kProbeAbovePeak = "pixels acima do pico do monitor ({:.3f} = {:.0f} nits): {} px ({:.3f} %)\n";
inline constexpr std::string_view kProbeCentreFp16 = "pixel do centro ({}, {}): ({:.4f}, {:.4f}, {:.4f}, {:.4f})\n";
// Channels come in B, G, R, A order here and in kProbeCentreBgra, but as R, G, B, A in the FP16
// texts; swapped arguments would print without an error.
inline constexpr std::string_view kProbeBgraMax = "BGRA8: máx B,G,R,A = [{}, {}, {}, {}]\n";
inline constexpr std::string_view kProbeCentreBgra = "pixel do centro: B={} G={} R={} A={}\n";

// OBS hand-off.
inline constexpr std::string_view kObsNotFound = "OBS Studio não encontrado neste computador";
// A profile written while the program is running would be lost when it exits, so this check
// belongs before the writing.
inline constexpr std::string_view kObsRunning = "feche o OBS antes: ele regrava o perfil ao sair";
// The field is the reason, for example kObsNoConfigHome.
inline constexpr std::string_view kObsConfig = "pasta de configuração do OBS: {}";
inline constexpr std::string_view kObsLaunch = "não consegui abrir o OBS: {}";
inline constexpr std::string_view kObsNoConfigHome = "XDG_CONFIG_HOME ausente";
inline constexpr std::string_view kObsStarted = "OBS iniciado com o perfil Tavimo";
inline constexpr std::string_view kObsFailed = "hand-off ao OBS falhou";

// Own capture: start, worker loop.
inline constexpr std::string_view kDxgiOnlyMonitors = "a captura DXGI própria só cobre monitores";
// Tells what is lost without the encoder: the limit on frames in flight and the repeat on a
// keyframe request.
inline constexpr std::string_view kDxgiNoEncoder =
    "captura DXGI: codificador não encontrado, sem limite de quadros em voo nem repetição por keyframe";
inline constexpr std::string_view kDxgiThreadFailed = "thread da captura DXGI: {}";
// The 10 s are written into the text, so they must change together with the wait they describe.
inline constexpr std::string_view kDxgiNoAnswer = "a captura DXGI não respondeu em 10 s";
// Takes the position and then the index, because neither of the two led to an output.
inline constexpr std::string_view kDxgiNoOutput = "nenhuma saída DXGI em ({}, {}) nem de índice {}";
inline constexpr std::string_view kDxgiPriority = "captura DXGI: prioridade da thread não elevada";
// Names the format that follows from the monitor's state: BGRA8 instead of FP16.
inline constexpr std::string_view kDxgiNotHdr = "captura DXGI: o monitor não está em HDR; a duplicação entrega BGRA8";
inline constexpr std::string_view kDxgiCapsFailed = "caps da captura DXGI: {}";
inline constexpr std::string_view kDxgiCapsLog = "captura DXGI: caps do appsrc";
inline constexpr std::string_view kDxgiRunning = "captura DXGI própria no ar";
// The same wording as kProbeAcquireFailed; the two are separate constants, so an edit to one
// leaves the other as it was.
inline constexpr std::string_view kDxgiAcquireFailed = "AcquireNextFrame: {}";
inline constexpr std::string_view kDxgiShapeFailed = "captura DXGI: GetFramePointerShape falhou (cursor não composto)";
inline constexpr std::string_view kDxgiReleaseFrame = "captura DXGI: ReleaseFrame";
inline constexpr std::string_view kDxgiPushRefused = "captura DXGI: appsrc recusou o quadro";
inline constexpr std::string_view kDxgiEnded = "captura DXGI encerrada";
inline constexpr std::string_view kDxgiBusError = "captura DXGI: {}";
inline constexpr std::string_view kDxgiPoolNotMemory = "o buffer do pool não é memória D3D11";
// The two literals join into one text, so the space at the end of the first keeps "com" and
// "espera" apart.
inline constexpr std::string_view kDxgiLost =
    "captura DXGI: duplicação perdida (troca de desktop, mudança de modo ou tela cheia exclusiva); reabrindo com "
    "espera crescente, a última imagem segue no heartbeat";
inline constexpr std::string_view kDxgiStillLost = "captura DXGI: duplicação ainda perdida";
// The number of reopenings comes first, then the seconds until the new loss, with one decimal.
inline constexpr std::string_view kDxgiGaveUp = "duplicação reaberta {} vezes e perdida de novo em {:.1f} s";
// The old adapter stands left of the arrow and the new one right of it.
inline constexpr std::string_view kDxgiOtherAdapter = "o monitor passou para outro adaptador ({} → {})";
// The field is a verb with its preposition, kDxgiHdrEntered or kDxgiHdrLeft: "o monitor entrou em
// HDR durante a transmissão".
inline constexpr std::string_view kDxgiHdrChanged = "o monitor {} HDR durante a transmissão";
inline constexpr std::string_view kDxgiHdrEntered = "entrou em";
inline constexpr std::string_view kDxgiHdrLeft = "saiu do";
// Four numbers: old width and height, then the new ones.
inline constexpr std::string_view kDxgiModeChanged = "a saída mudou de modo ({}x{} → {}x{})";
inline constexpr std::string_view kDxgiBack = "captura DXGI: duplicação de volta";
inline constexpr std::string_view kDxgiHdrConvert = "conversão FP16 → P010: {}";

// Own capture: first frame, statistics, frame dumps.
inline constexpr std::string_view kDxgiFirstFrameFailed =
    "captura DXGI: o primeiro quadro (GDI) falhou; esperando o desktop apresentar";
// The GDI image must match the duplication in size; this text reports a mismatch, and
// kDxgiFirstFrameNotP010 a failed conversion.
inline constexpr std::string_view kDxgiFirstFrameSize = "captura DXGI: o primeiro quadro (GDI) não tem o tamanho da duplicação";
inline constexpr std::string_view kDxgiFirstFrameNotP010 = "captura DXGI: o primeiro quadro (GDI) não foi convertido a P010";
inline constexpr std::string_view kDxgiFirstFrame = "captura DXGI: primeiro quadro por GDI (o desktop ainda não apresentou)";
inline constexpr std::string_view kDxgiFp16FirstSize = "quadro FP16 inicial com o tamanho errado";
inline constexpr std::string_view kDxgiMemoryNoResource = "memória D3D11 sem recurso";
// Announces the order of each pair, median first and then the 95th percentile; kDxgiAgeFragment
// and kDxgiPercentilePair must be filled in that order.
inline constexpr std::string_view kDxgiStatsAges = "captura DXGI: idade na saída de cada elemento (ms, p50 / p95)";
inline constexpr std::string_view kDxgiStats = "captura DXGI";
// An element's name and its two ages, such as "queue 1.25 / 3.40".
inline constexpr std::string_view kDxgiAgeFragment = "{} {:.2f} / {:.2f}";
inline constexpr std::string_view kDxgiPercentilePair = "{:.2f} / {:.2f}";
inline constexpr std::string_view kDxgiDumpIgnored = "captura DXGI: TAVIMO_DXGI_DUMP ignorado (quadro P010 em HDR)";
inline constexpr std::string_view kDxgiDumped = "captura DXGI: quadro com cursor gravado";
inline constexpr std::string_view kDxgiNotDumped = "captura DXGI: quadro não gravado";
inline constexpr std::string_view kDxgiNoVideoMeta = "quadro sem VideoMeta";
// The path comes first, then the reason, for example kDxgiDumpNotRegular.
inline constexpr std::string_view kDxgiDumpPathError = "{}: {}";
inline constexpr std::string_view kDxgiDumpNotRegular = "não é um arquivo comum";
// Brings its own dot, so added to "frame.bin" it gives "frame.bin.cursor.png".
inline constexpr std::string_view kDxgiCursorSuffix = ".cursor.png";

}  // namespace tavimo::capture::texts
