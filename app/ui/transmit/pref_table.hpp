/*
 * Holds the wording and placement of the preferences as compile-time data in one table. An item
 * points to its section and badge by index and to its longer help by a constant in pref_help. Its
 * id is both its position and the key that pref_hotkey_slot switches on, so inserting or moving a
 * row means renumbering the ids after it, the numbered help constants and those cases. The
 * compiler rejects a table whose ids slip, but it does not check the help names or the hotkey
 * cases. Listing a section goes through visible_pref_items, which applies pref_visible to each of
 * its rows.
 */
#pragma once
// The preferences window's vocabulary: seven sections and 44 items, in display order.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tavimo::ui::transmit {

struct PrefSection {
  std::string_view name;
  std::string_view description;
};

// Lies outside the indices of kPrefBadges (0 to 2), so it has to be ruled out before a badge is
// looked up.
inline constexpr std::uint8_t kNoBadge = 255;

// An aggregate filled by position, so the field order is part of the table's format. New fields
// belong at the end with a default; a row that sets a late field must spell out the ones before
// it, as item 3 does with kNoBadge and false before its true.
struct PrefItem {
  std::string_view group;
  std::string_view title;
  std::string_view hint;  // may be empty
  std::string_view help;  // may be empty: no information button
  std::uint8_t id = 0;    // the position in the table; chooses the row's control
  // Index into kPrefSections: item 13 has 2 and so belongs to "Assistir".
  std::uint8_t section = 0;
  std::uint8_t item_badge = kNoBadge;  // 0 "Experimental", 1 "Reabrir o app", 2 "Diagnóstico"
  // pref_visible does not read this flag, so items 16 and 21, which set it, stay in the list.
  bool not_on_linux = false;           // offered by the Windows build only; no effect here
  // Set on item 3 alone, so section 0 lists the ids 0, 1, 2 and 4 to 8.
  bool not_on_windows = false;         // offered by the Linux build only; such an item is never shown
};

// The items store positions in this array. Swapping two entries would put their items under the
// wrong name and still compile, so the section numbers in kPrefItems have to change along with the
// order here.
inline constexpr std::array<PrefSection, 7> kPrefSections{{
    {"Geral", "Servidor, inicialização, bandeja, Discord e atualizações."},
    {"Aparência", "Tema, tamanho da interface, modo compacto e tela cheia."},
    {"Assistir", "Como o vídeo chega e aparece na sua tela."},
    {"Transmitir", "Captura e clipes da sua transmissão."},
    {"Controle remoto", "Separado por papel: quando você joga e quando jogam na sua tela."},
    {"Atalhos", "Todos os atalhos do app num lugar só."},
    {"Avançado", "Diagnóstico e registros."},
}};

// The order is the meaning of item_badge: item 15 stores 1 and gets "Reabrir o app".
inline constexpr std::array<std::string_view, 3> kPrefBadges{"Experimental", "Reabrir o app", "Diagnóstico"};

namespace pref_help {
// The number in each name of this namespace is the id of the item that uses the text. Adjacent
// literals are joined with nothing between them, so each piece but the last ends in its own space.
// This text quotes the title of item 2, which must be renamed in both places.
inline constexpr std::string_view k3 =
    "Grava ~/.config/autostart/tavimo-app.desktop apontando para este AppImage; desligar apaga o arquivo. Com "
    "\"Iniciar minimizado\" ligado, o app abre na bandeja. A atualização troca o AppImage no mesmo caminho, então a "
    "entrada continua valendo; se você mover o arquivo, ligue de novo. Rodando pelo .tar.gz, a opção fica "
    "indisponível.";
inline constexpr std::string_view k4 =
    "O ícone fica na área de notificação; clique nele para reabrir e use Sair para encerrar.";
// The quoted phrase is the label of a setting in Discord itself, so it follows Discord's wording
// and not this app's.
inline constexpr std::string_view k6 =
    "Com o Discord aberto, o seu perfil mostra se você está transmitindo, assistindo ou na sala, com um botão para a "
    "página. Precisa de \"Exibir a atividade atual como mensagem de status\" ligado nas configurações do Discord.";
inline constexpr std::string_view k11 =
    "A barra de controles e a lista de participantes ficam escondidas e aparecem quando o mouse encosta na borda de "
    "baixo ou da esquerda; Ctrl+B prende a lista aberta.";
// Describes the monitor choice for both kinds of fullscreen; k25 refers to it instead of repeating
// it.
inline constexpr std::string_view k12 =
    "Vale para a tela cheia manual (F, duplo clique, botão do player) e para a automática ao receber o controle. "
    "\"Onde a janela está\" usa o monitor da janela; um monitor da lista que não estiver ligado cai no principal. Ao "
    "sair, a janela volta para onde estava.";
// Ctrl+Alt+F11 is written out here, in k26 and in the hint of item 26, so a new shortcut has to
// reach all three.
inline constexpr std::string_view k13 =
    "Vale para as transmissões que você começar a assistir depois de mudar. Baixa latência: sem jitter buffer, cada "
    "quadro aparece assim que é decodificado e um pacote perdido descarta o quadro até o próximo keyframe. Para jogar "
    "com controle remoto na mesma rede; fora dela a imagem pode travar. Com controle concedido, clique no vídeo para "
    "controlar; Ctrl+Alt+F11 devolve o teclado e o mouse.";
// The 10 s is plain text, not taken from a constant, so it must be kept in step with the
// connection's real time limit by hand.
inline constexpr std::string_view k14 =
    "Com uma pessoa só assistindo (e ela também com a opção ligada), vídeo, áudio e controle vão direto entre os dois "
    "computadores, sem passar pelo servidor; com uma segunda pessoa, ou se a conexão direta não sair em 10 s, tudo "
    "passa pelo servidor sozinho (a imagem pisca na troca). Sem servidor de mídia na sala, todos ficam em conexão "
    "direta, e esta opção não muda nada. Vale ao entrar na sala. A faixa do controle mostra P2P ou SFU.";
// The wait quoted is one panel period: 1000 ms / 120 is about 8 ms. The closing remark about
// reopening the app goes with badge 1 on item 15.
inline constexpr std::string_view k15 =
    "Mostra cada quadro em sincronia com o painel: cadência regular e sem rasgos, com até um período do painel de "
    "espera a mais (8 ms a 120 Hz). Desligado, o quadro aparece assim que fica pronto. Vale ao reabrir o app; é o "
    "mesmo que TAVIMO_VSYNC=1.";
// Like k15 it takes effect on reopening, hence badge 1 on item 16, which is also marked
// not_on_linux.
inline constexpr std::string_view k16 =
    "Automática: com alguma tela em HDR ligado no Windows, a janela abre numa superfície scRGB FP16 e o vídeo HDR10 "
    "mostra as altas luzes acima do branco da interface (a interface fica no brilho SDR do Windows). Desligada: a "
    "janela fica em 8 bits e o vídeo HDR10 é adaptado para SDR (tone mapping BT.2390). Vale ao reabrir o app.";
inline constexpr std::string_view k17 =
    "Sobre o vídeo em tela cheia e sobre o vídeo que você controla, sem abrir o menu: latência do vídeo e da entrada, "
    "quadros e descartes por lugar e o gargalo provável.";
// Concerns the switch for share mode; frame_rate_options offers 120 to remote control regardless
// of it.
inline constexpr std::string_view k20 =
    "Mostra 120 FPS na tela de transmissão. Só há 120 quadros diferentes com monitor de 120 Hz ou mais e conteúdo a "
    "120; na captura de janela o Windows pode entregar menos, e o resto são quadros repetidos. Suba o bitrate junto.";
inline constexpr std::string_view k21 =
    "Só o PC que transmite precisa dele. Com a opção Surround do mixer, os aplicativos transmitidos passam por este "
    "dispositivo para que as faixas 5.1 e 7.1 cheguem inteiras a quem assiste. É o Steam Streaming Speakers, o driver "
    "de áudio que vem com a Steam: o app instala a cópia que já está no seu PC e o deixa em 7.1, e o Windows pede "
    "permissão de administrador. Sem a Steam instalada não há o que instalar.";
// The memory figure is in the hint of item 22: 20 Mb/s for 30 s is 600 Mb, or 75 MB.
inline constexpr std::string_view k22 =
    "O clipe de quem você assiste sai pelo botão de clipe no player de cada transmissão. Clipes de transmissões VP8, "
    "como as do navegador, saem em .webm.";
// Quotes the title of item 12, so renaming that row means editing this text too. Ctrl+Alt+F9
// appears here and in k27.
inline constexpr std::string_view k25 =
    "Quando o dono da transmissão atende um pedido seu de controle, o vídeo dela vai para tela cheia no monitor de "
    "\"Monitor da tela cheia\"; ao perder o controle, a janela volta como estava. Um controle que você não pediu não "
    "abre tela cheia nem captura nada: o aviso diz como assumir (clique no vídeo, ou F na transmissão). O botão no "
    "topo da tela fica sempre visível (arraste para mudar de lugar): com o mouse nele abre o menu com som, modo do "
    "mouse, cursor do host, latência e os itens para pausar, soltar, parar de controlar e sair da tela cheia; no modo "
    "relativo (jogo), Ctrl+Alt+F9 pausa a captura e abre o menu, e Ctrl+Alt+F9 de novo ou um clique no vídeo retoma.";
inline constexpr std::string_view k26 =
    "Em tela cheia numa transmissão que você controla, o teclado e o mouse já vão para o host, sem clicar no vídeo. "
    "Ctrl+Alt+F11 devolve os dois; Esc só sai da tela cheia depois disso.";
// Written for the person who controls; k29 covers the driver needed on the PC that transmits.
inline constexpr std::string_view k27 =
    "Os controles de jogo (XInput: Xbox e compatíveis) deste PC viram controles Xbox 360 no host enquanto você "
    "controla a transmissão e esta janela tem o foco; a vibração do jogo volta ao seu controle. Pausar a captura "
    "(Ctrl+Alt+F9) ou trocar de janela solta o controle.";
inline constexpr std::string_view k29 =
    "Só o PC que transmite precisa dele, para receber os controles de jogo de quem joga. É o ViGEmBus, driver "
    "gratuito da Nefarius: o app traz o instalador oficial, e o Windows pede permissão de administrador. Sem ele, os "
    "controles dos jogadores não chegam ao jogo.";
// Two separate times: the limit chosen in this row revokes control, while the 30 s only changes
// the badge in the dock. The choices are in minutes, with 0 for never.
inline constexpr std::string_view k30 =
    "Sem teclado, mouse ou joystick de quem controla a sua tela por esse tempo, o controle é revogado e o registro diz "
    "por quê. O selo CONTROLADO do dock vira OCIOSO depois de 30 s sem entrada.";
// Names an environment variable with the same effect as the switch, so renaming the variable makes
// this text wrong.
inline constexpr std::string_view k42 =
    "Grava em arquivo a telemetria de cada quadro (captura → codificação → rede → decodificação → textura) para "
    "análise. As estatísticas na tela e no painel funcionam sempre. Vale para as transmissões e assistências "
    "iniciadas depois de ligar; é o mesmo que TAVIMO_TRACE_LATENCY=1.";
// The quoted phrase is what the user searches the log for, so it has to stay identical to the
// wording logged.
inline constexpr std::string_view k43 = "Procure por “sessão encerrada” para ver por que o app voltou à tela de entrada.";
}  // namespace pref_help

// Fields left out at the end of a row take their defaults: no badge and no platform mark. The
// array size must change with the rows: too many do not compile, and a missing one leaves a last
// element with id 0, which pref_table_ordered rejects.
inline constexpr std::array<PrefItem, 44> kPrefItems{{
    {"CONEXÃO", "Servidor padrão", "Usado quando o link não informa o servidor.", "", 0, 0},
    {"CONEXÃO", "Abrir links do Discord neste app", "Os convites tavimo:// abrem aqui.", "", 1, 0},
    {"INICIALIZAÇÃO E BANDEJA", "Iniciar minimizado", "Abre direto na bandeja; sem host de bandeja, a janela aparece.",
     "", 2, 0},
    {"INICIALIZAÇÃO E BANDEJA", "Iniciar com o sistema", "Abre o AppImage ao entrar na sessão.", pref_help::k3, 3, 0,
     kNoBadge, false, true},
    {"INICIALIZAÇÃO E BANDEJA", "Fechar minimiza para a bandeja", "O app continua na sala com a janela escondida.",
     pref_help::k4, 4, 0},
    {"INICIALIZAÇÃO E BANDEJA", "Parar de assistir na bandeja", "Economiza rede e GPU com a janela escondida.", "", 5,
     0},
    {"DISCORD", "Mostrar minha atividade", "Precisa da atividade ligada no Discord.", pref_help::k6, 6, 0},
    {"ATUALIZAÇÕES", "Verificar atualizações ao abrir", "", "", 7, 0},
    {"ATUALIZAÇÕES", "Versão instalada", "", "", 8, 0},
    {"INTERFACE", "Tema", "", "", 9, 1},
    {"INTERFACE", "Tamanho da interface", "Ctrl+0 volta para 100 %.", "", 10, 1},
    {"INTERFACE", "Modo compacto", "Os vídeos ocupam a janela toda.", pref_help::k11, 11, 1},
    {"TELA CHEIA", "Monitor da tela cheia", "Vale para a manual e para a automática.", pref_help::k12, 12, 1},
    {"RECEPÇÃO", "Modo de recepção", "Baixa latência tira o buffer do vídeo.", pref_help::k13, 13, 2},
    {"RECEPÇÃO", "Conexão direta (P2P)", "Direto entre os PCs com uma pessoa assistindo.", pref_help::k14, 14, 2},
    {"RECEPÇÃO", "VSync", "Cadência regular, com um pouco mais de espera.", pref_help::k15, 15, 2, 1},
    {"RECEPÇÃO", "Saída HDR", "Vídeo HDR10 com as altas luzes numa tela em HDR.", pref_help::k16, 16, 2, 1, true},
    {"ESTATÍSTICAS NA TELA", "Estatísticas na tela", "Ctrl+Alt+F8 alterna sem abrir nada.", pref_help::k17, 17, 2},
    {"ESTATÍSTICAS NA TELA", "Canto", "", "", 18, 2},
    {"TELA", "Atalho para trocar de monitor",
     "Põe o próximo monitor no ar com a mesma qualidade; funciona com o jogo em foco.", "", 19, 3},
    {"CAPTURA", "Captura a 120 FPS", "Só com monitor e conteúdo a 120 Hz.", pref_help::k20, 20, 3, 0},
    {"ÁUDIO", "Dispositivo de áudio virtual (surround)", "Necessário para a opção Surround do mixer.", pref_help::k21,
     21, 3, kNoBadge, true},
    {"CLIPES", "Duração do clipe", "Cerca de 75 MB na memória a cada 30 s a 20 Mb/s.", pref_help::k22, 22, 3},
    {"CLIPES", "Pasta dos clipes", "", "", 23, 3},
    {"CLIPES", "Atalho do clipe", "Funciona com o jogo em foco.", "", 24, 3},
    {"QUANDO VOCÊ CONTROLA OU JOGA", "Tela cheia ao receber o controle", "", pref_help::k25, 25, 4},
    {"QUANDO VOCÊ CONTROLA OU JOGA", "Capturar teclado e mouse na tela cheia", "Ctrl+Alt+F11 devolve os dois.",
     pref_help::k26, 26, 4},
    {"QUANDO VOCÊ CONTROLA OU JOGA", "Enviar meus controles de jogo", "Xbox e compatíveis viram controles no host.",
     pref_help::k27, 27, 4},
    {"QUANDO VOCÊ CONTROLA OU JOGA", "Cursor do host", "Também no menu do controle.", "", 28, 4},
    {"QUANDO JOGAM NA SUA TELA", "Driver de controle (ViGEmBus)", "Necessário para receber controles de jogo.",
     pref_help::k29, 29, 4},
    {"QUANDO JOGAM NA SUA TELA", "Revogar o controle após", "", pref_help::k30, 30, 4},
    {"QUANDO JOGAM NA SUA TELA", "Atalho de pânico", "Revoga o controle e solta toda tecla.", "", 31, 4},
    {"QUE VOCÊ PODE TROCAR", "Salvar clipe da sua transmissão", "", "", 32, 5},
    {"QUE VOCÊ PODE TROCAR", "Pânico: revogar o controle da sua tela", "", "", 33, 5},
    {"QUE VOCÊ PODE TROCAR", "Trocar o monitor transmitido", "", "", 34, 5},
    {"DURANTE O CONTROLE REMOTO", "Estatísticas na tela", "", "", 35, 5},
    {"DURANTE O CONTROLE REMOTO", "Pausar ou retomar a captura", "", "", 36, 5},
    {"DURANTE O CONTROLE REMOTO", "Soltar a captura", "", "", 37, 5},
    {"NA SALA", "Lista de participantes", "", "", 38, 5},
    {"NA SALA", "Abrir a transmissão", "", "", 39, 5},
    {"NA SALA", "Tela cheia no vídeo", "", "", 40, 5},
    {"NA SALA", "Interface em 100 %", "", "", 41, 5},
    {"DIAGNÓSTICO", "Gravar a latência de cada quadro", "Telemetria de cada quadro em arquivo.", pref_help::k42, 42, 6,
     2},
    {"DIAGNÓSTICO", "Registros do app", "Um arquivo por execução.", pref_help::k43, 43, 6},
}};

// Only an item that a Windows build lacks is hidden, on this platform as well.
constexpr bool pref_visible(const PrefItem& item) { return !item.not_on_windows; }

// The table's own checks: ids are positions, sections do not decrease.
consteval bool pref_table_ordered() {
  for (std::size_t i = 0; i < kPrefItems.size(); ++i) {
    // Catches a row that was inserted, removed or moved without renumbering, which would otherwise
    // pair titles with another row's control.
    if (kPrefItems[i].id != i) return false;
    // Keeps each section's rows in one unbroken run. The test on i comes first because row 0 has
    // no predecessor, and i - 1 would wrap around.
    if (i > 0 && kPrefItems[i].section < kPrefItems[i - 1].section) return false;
  }
  return true;
}
// Runs during compilation in each source file that includes the table, so a misordered one never
// reaches a running program.
static_assert(pref_table_ordered());

// The ids of a section's visible items, in table order.
std::vector<std::uint8_t> visible_pref_items(std::uint8_t section);

// The hotkey slot (0 clip, 1 panic, 2 monitor) an item edits; none for the other items.
constexpr std::optional<std::uint8_t> pref_hotkey_slot(std::uint8_t id) {
  // Each slot is edited from two rows, one beside its feature and one in the shortcuts section: 24
  // and 32, 31 and 33, 19 and 34. Both rows must return the same slot, or the two places would
  // edit different hotkeys. The cases are literal ids, so they have to follow any renumbering of
  // the table.
  switch (id) {
    case 24:
    case 32:
      return 0;
    case 31:
    case 33:
      return 1;
    case 19:
    case 34:
      return 2;
    default:
      // Also the answer for items 35 to 41, the shortcuts section's rows outside the group the
      // user can change.
      return std::nullopt;
  }
}

}  // namespace tavimo::ui::transmit
