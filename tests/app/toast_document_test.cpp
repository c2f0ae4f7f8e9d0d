/*
 * Checks the XML text built from a Toast and the desktop notification built from the same type.
 * Each test fills a Toast through its chained setters and passes it to a conversion function. It
 * then compares the whole result where order and spacing matter, or searches for a fragment where
 * only one part is of interest. The number given with the toast is a major version, which decides
 * the binding template. In the notification test a callback stored in the result leads clicks back
 * to the handler set on the toast.
 */
#include "app/toast_document.hpp"

#include <gtest/gtest.h>

#include "platform/notifications.hpp"

using namespace tavimo;
using app::Toast;
using app::ToastSound;

// The whole string is compared, so an extra attribute, a stray blank or a changed element order
// fails here. No sound was set, and no audio element is expected.
TEST(ToastDocument, ClipSavedOnCurrentSystems) {
  Toast t("id");
  t.title("Clipe salvo").text1("tavimo 2026-01-02 10-11-12.mp4");
  EXPECT_EQ(app::toast_document_xml(t, 10),
            "<toast><visual><binding template=\"ToastGeneric\"><text id=\"1\">Clipe salvo</text>"
            "<text id=\"2\">tavimo 2026-01-02 10-11-12.mp4</text></binding></visual></toast>");
}

TEST(ToastDocument, TextIdsFollowTheFieldsNotTheirCount) {
  Toast only_title("id");
  only_title.title("T");
  EXPECT_EQ(app::toast_document_xml(only_title, 10),
            "<toast><visual><binding template=\"ToastGeneric\"><text id=\"1\">T</text></binding></visual></toast>");
  Toast skip("id");
  // text1 is left out on purpose: title keeps id 1 and text2 keeps id 3. Numbering by position
  // would give "B" the id 2, which the last check rules out.
  skip.title("T").text2("B");
  std::string xml = app::toast_document_xml(skip, 10);
  EXPECT_NE(xml.find("<text id=\"1\">T</text><text id=\"3\">B</text>"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("id=\"2\""), std::string::npos);
}

TEST(ToastDocument, AudioVariants) {
  struct Case {
    // An empty optional asks for silence and needs an explicit element, while a default ToastSound
    // writes none and leaves the choice to the system.
    std::optional<ToastSound> sound;
    const char* audio;  // nullptr: no audio element at all
  } cases[] = {
      {std::nullopt, "<audio silent=\"true\"/>"},
      {ToastSound{}, nullptr},
      {ToastSound{ToastSound::Kind::IM}, "<audio src=\"ms-winsoundevent:Notification.IM\"/>"},
      {ToastSound{ToastSound::Kind::SMS}, "<audio src=\"ms-winsoundevent:Notification.SMS\"/>"},
      {ToastSound::looping_once(app::LoopingSound::Alarm), "<audio src=\"ms-winsoundevent:Notification.Looping.Alarm\"/>"},
      {ToastSound::looping_repeated(app::LoopingSound::Call3),
       "<audio src=\"ms-winsoundevent:Notification.Looping.Call3\" loop=\"true\"/>"},
      {ToastSound::looping_once(app::LoopingSound::Alarm10),
       "<audio src=\"ms-winsoundevent:Notification.Looping.Alarm10\"/>"},
  };
  for (const auto& c : cases) {
    Toast t("id");
    t.title("T").with_sound(c.sound);
    std::string xml = app::toast_document_xml(t, 10);
    // The closing visual tag and the closing toast tag are part of the search text, so this also
    // proves that the audio element comes straight after the visual part and is the last child.
    if (c.audio) EXPECT_NE(xml.find(std::string("</visual>") + c.audio + "</toast>"), std::string::npos) << xml;
    else EXPECT_EQ(xml.find("<audio"), std::string::npos) << xml;
  }
}

// Version 7 is the lowest one here that gives the generic template, and there the image flag makes
// no difference. At 6 the flag picks between the text template and the one with an image.
TEST(ToastDocument, TemplateByMajorVersion) {
  EXPECT_EQ(app::toast_template(10, false), "ToastGeneric");
  EXPECT_EQ(app::toast_template(7, true), "ToastGeneric");
  EXPECT_EQ(app::toast_template(6, false), "ToastText04");
  EXPECT_EQ(app::toast_template(6, true), "ToastImageAndText04");
  EXPECT_EQ(app::toast_template(5, true), "ToastImageAndText04");
}

TEST(ToastDocument, EveryFieldInItsPlace) {
  Toast t("id");
  // The title holds quotes as well as < and &. Element text keeps its quotes, while the quotes in
  // the second button's label become &quot; because they end up inside an attribute.
  t.title("a < b & \"c\"")
      .image({"C:/img/a.png", "logo", "appLogoOverride", true})
      .image({"b.png", "", std::nullopt, false})
      .button({"Abrir", "open"})
      .button({"Ver \"já\"", "see"})
      .with_duration(app::ToastDuration::Long)
      .with_scenario(app::ToastScenario::IncomingCall)
      .with_progress({"tag", "Envio", "enviando", 0.5f, "1/2"});
  // Version 6 together with images selects the image template. Images come before the text
  // although the title was set first, and both carry id 1. A missing placement and a false crop
  // flag leave their attributes out, but an empty alt text is still written. The progress tag does
  // not appear in the XML.
  EXPECT_EQ(app::toast_document_xml(t, 6),
            "<toast duration=\"long\" scenario=\"incomingCall\"><visual><binding template=\"ToastImageAndText04\">"
            "<image id=\"1\" src=\"file:///C:/img/a.png\" alt=\"logo\" placement=\"appLogoOverride\" hint-crop=\"circle\"/>"
            "<image id=\"1\" src=\"file:///b.png\" alt=\"\"/>"
            "<text id=\"1\">a &lt; b &amp; \"c\"</text>"
            "<progress title=\"Envio\" value=\"0.5\" valueStringOverride=\"1/2\" status=\"enviando\"/>"
            "</binding></visual><actions><action content=\"Abrir\" arguments=\"open\"/>"
            "<action content=\"Ver &quot;já&quot;\" arguments=\"see\"/></actions></toast>");
  // The Default scenario is written as an empty attribute, not dropped, and a full progress of
  // 1.0f prints as "1" without a decimal part.
  Toast whole("id");
  whole.with_scenario(app::ToastScenario::Default).with_progress({"", "", "", 1.0f, ""});
  std::string xml = app::toast_document_xml(whole, 10);
  EXPECT_NE(xml.find("<toast scenario=\"\">"), std::string::npos) << xml;
  EXPECT_NE(xml.find("value=\"1\""), std::string::npos) << xml;
}

TEST(ToastDocument, DesktopNotificationCarriesTheSameToast) {
  std::vector<std::string> seen;
  Toast t("id");
  t.title("Clipe salvo").text1("a.mp4").text2("b").with_sound(std::nullopt).button({"Ver", "see"});
  t.on_activated([&](const app::ToastActivation& e) { seen.push_back(app::activation_arguments(e).value_or("<none>")); });
  platform::DesktopNotification n = app::desktop_notification(std::move(t));
  EXPECT_EQ(n.summary, "Clipe salvo");
  EXPECT_EQ(n.body, "a.mp4\nb");
  EXPECT_EQ(n.desktop_entry, "tavimo-app");
  EXPECT_EQ(n.sound, platform::DesktopNotification::Sound::Silent);
  // One button gives two actions, because the registered handler adds "default" in front. The
  // button was given as label then arguments, while the action pair holds the arguments first and
  // the label second.
  ASSERT_EQ(n.actions.size(), 2u);
  EXPECT_EQ(n.actions[0].first, "default") << "a click on the body activates the notification";
  EXPECT_EQ(n.actions[1], (std::pair<std::string, std::string>{"see", "Ver"}));
  ASSERT_TRUE(n.on_action);
  n.on_action("default");
  n.on_action("see");
  EXPECT_EQ(seen, (std::vector<std::string>{"<none>", "see"}));

  Toast plain("id");
  plain.title("T");
  auto p = app::desktop_notification(std::move(plain));
  EXPECT_TRUE(p.actions.empty()) << "no handler, no default action";
  EXPECT_EQ(p.sound, platform::DesktopNotification::Sound::Default);
}

TEST(ToastDocument, BodyMarkupIsEscaped) {
  // The ampersand must be escaped once only: a second pass over the result would turn &lt; into
  // &amp;lt;. Quotes stay as they are.
  EXPECT_EQ(platform::escape_notification_body("<b>a&b</b> \"x\""), "&lt;b&gt;a&amp;b&lt;/b&gt; \"x\"");
}
