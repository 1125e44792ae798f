// Linux only: the window of the updater in GTK 3, the same as on Windows: a small utility
// window "Kolbrin! Update", white, with the status line in bold at 50/15 and, while something
// is downloaded or prepared, a thin progress bar under it.
#include "app/frontend_gtk.hpp"

#include <gtk/gtk.h>

#include <algorithm>

namespace kolbrin::app {
namespace {

// The label and the bar are placed by fixed coordinates within this area: the bar ends at 50 + 200
// = 250 of 270 across and at 35 + 6 = 41 of 46 down. A change to one of these numbers has to keep
// both sums within the area.
constexpr int client_width = 270;
constexpr int client_height = 46;
// The bar lies within the window's client area: the window keeps its size.
constexpr int bar_left = 50, bar_top = 35, bar_width = 200, bar_height = 6;

// The dialogs show each line break (line feed then carriage return) as one new line.
std::string display_text(const std::string& text) {
    // A carriage return right after a line feed is dropped, and one standing elsewhere becomes a
    // line feed. "A\n\rB" thus gives "A\nB", and so does "A\rB".
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i > 0 && text[i - 1] == '\n') continue;
        out += text[i] == '\r' ? '\n' : text[i];
    }
    return out;
}

} // namespace

// gtk_init_check reports a missing display by its result, where gtk_init would end the process. It
// has to succeed before a GtkFrontend is made, because the constructor uses the default screen and
// creates widgets.
bool GtkFrontend::open_display(int* argc, char*** argv) {
    return gtk_init_check(argc, argv) != FALSE;
}

// Builds the window and its widgets but shows nothing, even where `hidden` is false:
// run_application or show() does that.
GtkFrontend::GtkFrontend(std::string title, bool hidden) : title_(std::move(title)), hidden_(hidden) {
    // The rules are attached to the whole screen and find their widgets by name, so the names set
    // below must stay equal to the selectors Form1, Label1 and Progress1. The dialogs carry none
    // of these names and keep the look of the user's theme.
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(
        css,
        "#Form1 { background-color: #ffffff; }"
        "#Label1 { font-family: Tahoma, sans-serif; font-weight: bold; font-size: 13px;"
        " color: #000000; }"
        "#Progress1 trough, #Progress1 progress { min-height: 6px; }",
        -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The screen holds its own reference to the provider, so the one from gtk_css_provider_new is
    // given up here.
    g_object_unref(css);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window_, "Form1");
    gtk_window_set_title(GTK_WINDOW(window_), "Kolbrin! Update");
    gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), FALSE);
    GtkWidget* fixed = gtk_fixed_new();
    gtk_widget_set_size_request(fixed, client_width, client_height);
    label_ = gtk_label_new("");
    gtk_widget_set_name(label_, "Label1");
    gtk_widget_set_size_request(label_, -1, 16);
    gtk_label_set_yalign(GTK_LABEL(label_), 0.5f);
    gtk_fixed_put(GTK_FIXED(fixed), label_, 50, 15);
    bar_ = gtk_progress_bar_new();
    gtk_widget_set_name(bar_, "Progress1");
    gtk_widget_set_size_request(bar_, bar_width, bar_height);
    // Without this, gtk_widget_show_all on the window would bring up the empty bar together with
    // the label.
    gtk_widget_set_no_show_all(bar_, TRUE); // shown only while there is progress to show
    gtk_fixed_put(GTK_FIXED(fixed), bar_, bar_left, bar_top);
    gtk_container_add(GTK_CONTAINER(window_), fixed);
    // The handler gets this object as a bare pointer, so the object must stay at its address and
    // outlive the window, which the destructor destroys.
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
}

GtkFrontend::~GtkFrontend() {
    if (window_ != nullptr) gtk_widget_destroy(window_);
}

void GtkFrontend::set_status(const std::string& text) {
    gtk_label_set_text(GTK_LABEL(label_), text.c_str());
}

int GtkFrontend::status_width(const std::string& text) const {
    // The layout is made from the label, so it measures with the label's own font, the bold one
    // from the style rules, and in pixels. It is a new object owned by this function and has to be
    // released.
    PangoLayout* layout = gtk_widget_create_pango_layout(label_, text.c_str());
    int width = 0, height = 0;
    pango_layout_get_pixel_size(layout, &width, &height);
    g_object_unref(layout);
    return width;
}

// The flag is cleared first, so ask_update does not show the window again. The pump lets the
// window appear before the caller goes on; it may also handle the map event and the activation
// queued by it, which on_activate recognises as nested during a run.
void GtkFrontend::show() {
    hidden_ = false;
    gtk_widget_show_all(window_);
    pump();
}

void GtkFrontend::pump() {
    // FALSE keeps the iteration from waiting for an event, so the loop ends once nothing is
    // pending. The close box is handled here too, which is how close_requested_ gets set in the
    // middle of a run.
    while (gtk_events_pending())
        gtk_main_iteration_do(FALSE);
}

void GtkFrontend::set_progress(std::uint64_t done, std::uint64_t total) {
    // A total of 0 must not reach the division. `done` is held to the total, so 120 of 100 gives a
    // full bar, a fraction of 1.0.
    if (total > 0)
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar_), static_cast<double>(std::min(done, total)) /
                                                                  static_cast<double>(total));
    else
        gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar_)); // no measure: it moves to and fro
    gtk_widget_show(bar_);
}

void GtkFrontend::end_progress() {
    gtk_widget_hide(bar_);
}

void GtkFrontend::sleep(std::chrono::milliseconds duration) {
    // g_usleep counts in microseconds: 10 ms become 10000. It blocks this thread, so no event is
    // handled until it returns.
    g_usleep(static_cast<gulong>(duration.count()) * 1000);
}

// Every box of this front end goes through here, and the call returns only once it is answered.
// `buttons` must not be empty: its first entry becomes the default and takes the focus. The result
// is the response of the button pressed, GTK_RESPONSE_DELETE_EVENT for Esc and the close box, or
// `settled_response` where the condition came true first.
int GtkFrontend::dialog(const std::string& title, const std::string& text, const char* icon,
                        const std::vector<std::pair<const char*, int>>& buttons,
                        const std::function<bool()>& settled, int settled_response, GtkWidget* below) {
    GtkWidget* d = gtk_dialog_new();
    gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    gtk_window_set_transient_for(GTK_WINDOW(d), GTK_WINDOW(window_));
    gtk_window_set_modal(GTK_WINDOW(d), TRUE);
    gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(d), FALSE);
    for (const auto& [label, response] : buttons)
        gtk_dialog_add_button(GTK_DIALOG(d), label, response);
    gtk_dialog_set_default_response(GTK_DIALOG(d), buttons.front().second);

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(row), 12);
    if (icon != nullptr)
        gtk_box_pack_start(GTK_BOX(row), gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_DIALOG), FALSE,
                           FALSE, 0);
    GtkWidget* label = gtk_label_new(display_text(text).c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    gtk_box_pack_start(GTK_BOX(row), label, TRUE, TRUE, 0);
    GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(d));
    gtk_box_pack_start(GTK_BOX(content), row, TRUE, TRUE, 0);
    // The dialog takes over `below` and destroys it with itself. A caller that wants to read a
    // widget inside it afterwards has to hold a reference of its own.
    if (below != nullptr) gtk_box_pack_start(GTK_BOX(content), below, TRUE, TRUE, 0);
    gtk_widget_show_all(d);
    // The focus is set explicitly because `below` may bring in widgets that can take it, such as
    // the expander or the check box; Enter and the space bar should reach the default button.
    gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(d), buttons.front().second));
    // The timer is given the address of this local object, so it must not outlive this call; the
    // removal after gtk_dialog_run sees to that.
    struct Poll {
        GtkWidget* dialog;
        const std::function<bool()>* settled;
        int response;
    } poll{d, &settled, settled_response};
    // 100 ms give the ten looks a second that ask_still_running promises. An empty function starts
    // no timer, and the 0 stands for none.
    const guint timer = settled ? g_timeout_add(
                                      100,
                                      +[](gpointer data) -> gboolean {
                                          const auto* p = static_cast<Poll*>(data);
                                          if (!(*p->settled)()) return G_SOURCE_CONTINUE;
                                          // The response ends gtk_dialog_run as a button would.
                                          // The timer then removes itself through its return
                                          // value.
                                          gtk_dialog_response(GTK_DIALOG(p->dialog), p->response);
                                          return G_SOURCE_REMOVE;
                                      },
                                      &poll)
                                : 0;
    const int response = gtk_dialog_run(GTK_DIALOG(d)); // Esc and the close box: GTK_RESPONSE_DELETE_EVENT
    // With `settled_response` the timer has already removed itself, and GLib complains about
    // removing a source that is gone. The test works only while no button uses that same response.
    if (timer != 0 && response != settled_response) g_source_remove(timer);
    gtk_widget_destroy(d);
    return response;
}

UpdateReply GtkFrontend::ask_update(const UpdateQuestion& question) {
    // The values start at 1, apart from GTK's own responses, which are negative. Esc and the close
    // box therefore cannot be taken for a button.
    enum : int { ok = 1, cancel, skip };
    if (hidden_) show();
    GtkWidget* below = nullptr;
    GtkWidget* check = nullptr;
    // Where the question has nothing beyond its text, `below` stays null and the dialog gets no
    // empty, padded box.
    if (!question.notes.empty() || !question.size.empty() || !question.channel.empty() ||
        question.check_box) {
        below = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
        gtk_container_set_border_width(GTK_CONTAINER(below), 12);
        if (!question.notes.empty()) {
            // Alt+N opens and closes it.
            GtkWidget* expander = gtk_expander_new_with_mnemonic("_Neuigkeiten anzeigen");
            g_signal_connect(expander, "notify::expanded", G_CALLBACK(+[](GObject* e, GParamSpec*, gpointer) {
                                 gtk_expander_set_label(GTK_EXPANDER(e),
                                                        gtk_expander_get_expanded(GTK_EXPANDER(e))
                                                            ? "Neuigkeiten ausblenden"
                                                            : "Neuigkeiten anzeigen");
                             }),
                             nullptr);
            GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
            // The text wraps and scrolls only downwards, so long notes or long lines do not widen
            // the dialog beyond the size requested below.
            gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER,
                                           GTK_POLICY_AUTOMATIC);
            gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scrolled), GTK_SHADOW_IN);
            gtk_widget_set_size_request(scrolled, 420, 220);
            GtkWidget* view = gtk_text_view_new();
            gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
            gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), FALSE);
            gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
            gtk_text_view_set_left_margin(GTK_TEXT_VIEW(view), 6);
            gtk_text_view_set_right_margin(GTK_TEXT_VIEW(view), 6);
            const std::string notes = notes_display_text(question.notes);
            // The buffer copies the text, so the local string may go at the end of this block.
            gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), notes.c_str(), -1);
            gtk_container_add(GTK_CONTAINER(scrolled), view);
            gtk_container_add(GTK_CONTAINER(expander), scrolled);
            gtk_box_pack_start(GTK_BOX(below), expander, TRUE, TRUE, 0);
        }
        if (!question.size.empty()) {
            GtkWidget* size = gtk_label_new(question.size.c_str());
            gtk_label_set_xalign(GTK_LABEL(size), 0.0f);
            gtk_box_pack_start(GTK_BOX(below), size, FALSE, FALSE, 0);
        }
        if (!question.channel.empty()) {
            GtkWidget* channel = gtk_label_new(question.channel.c_str());
            gtk_label_set_xalign(GTK_LABEL(channel), 0.0f);
            gtk_box_pack_start(GTK_BOX(below), channel, FALSE, FALSE, 0);
        }
        if (question.check_box) {
            check = gtk_check_button_new_with_label(question.check_box->label.c_str());
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(check),
                                         question.check_box->checked ? TRUE : FALSE);
            gtk_box_pack_start(GTK_BOX(below), check, FALSE, FALSE, 0);
            // Its state is read after the dialog has gone.
            g_object_ref(check);
        }
    }
    // A prepared release changes only the labels; the responses stay the same, and so does their
    // reading below. The order matters, as the first button is the default.
    std::vector<std::pair<const char*, int>> buttons{{question.prepared ? "Jetzt installieren" : "OK", ok},
                                                     {question.prepared ? "Später" : "Abbrechen", cancel}};
    if (question.skippable) buttons.emplace_back("Überspringen", skip);
    // No condition is watched here: with the empty function no timer runs, and the 0 after it is
    // unused as a response.
    const int response = dialog("Bestätigen", question.text, "dialog-information", buttons, {}, 0, below);
    UpdateReply reply;
    reply.answer = response == ok     ? UpdateAnswer::ok
                   : response == skip ? UpdateAnswer::skip
                                      : UpdateAnswer::cancel; // Abbrechen, Esc and the close box
    // This value stands only where no check box was built, and is then false. Otherwise the
    // button's state replaces it below, whichever way the question was answered, so `checked` can
    // be true beside a cancel.
    reply.checked = question.check_box && question.check_box->checked;
    if (check != nullptr) {
        reply.checked = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(check)) != FALSE;
        // Gives back the reference taken when the check box was built, which kept it alive past
        // the end of the dialog.
        g_object_unref(check);
    }
    return reply;
}

Frontend::Answer GtkFrontend::confirm(const std::string& text) {
    return dialog("Bestätigen", text, "dialog-information",
                  {{"OK", GTK_RESPONSE_OK}, {"Abbrechen", GTK_RESPONSE_CANCEL}}) == GTK_RESPONSE_OK
               ? Answer::ok
               : Answer::cancel;
}

Frontend::StillRunning GtkFrontend::ask_still_running(const std::string& text,
                                                      const std::function<bool()>& settled) {
    // No button carries `ended`: it can only come from the timer, as dialog() needs in order to
    // know whether the timer is still there.
    enum : int { keep_waiting = 1, stop_now, cancel, ended };
    switch (dialog("Bestätigen", text, "dialog-warning",
                   {{"Weiter warten", keep_waiting}, {"Jetzt beenden", stop_now}, {"Abbrechen", cancel}},
                   settled, ended)) {
    case stop_now:
        return StillRunning::stop_now;
    case cancel:
        return StillRunning::cancel;
    case ended:
        return StillRunning::settled;
    default: // the default button, Esc and the close box
        return StillRunning::keep_waiting;
    }
}

void GtkFrontend::message_box(const std::string& text) {
    dialog(title_, text, nullptr, {{"OK", GTK_RESPONSE_OK}});
}

void GtkFrontend::show_error(const std::string& message) {
    dialog(title_, message, "dialog-error", {{"OK", GTK_RESPONSE_OK}});
}

void GtkFrontend::close() {
    // The flag is set before the loop is asked to end. During a run only the flag is set, and
    // on_activate ends the loop once the handler has returned; outside a run nobody would look at
    // it, so the loop is ended here.
    close_requested_ = true;
    if (!running_) gtk_main_quit();
}

int GtkFrontend::on_activate(void* self_pointer) {
    auto* self = static_cast<GtkFrontend*>(self_pointer);
    // A window shown during the run (one that started hidden) activates it again from within the
    // run's own pump: that activation does nothing, and the run goes on as running.
    const bool nested = self->running_;
    self->running_ = true;
    activate(*self->form_, *self);
    // The earlier value is put back rather than false. Otherwise a nested activation would mark
    // the outer run as over, and the close box would then end the loop in the middle of it.
    self->running_ = nested;
    // Only the outermost activation ends the loop, after its handler has finished.
    if (!nested && self->close_requested_) gtk_main_quit();
    // The idle source is removed after one call; otherwise GTK would activate the form again
    // whenever it is idle.
    return G_SOURCE_REMOVE;
}

// The close box: during the run it only asks the application to end afterwards.
int GtkFrontend::on_delete(GtkWidget*, void*, void* self_pointer) {
    auto* self = static_cast<GtkFrontend*>(self_pointer);
    if (self->running_) {
        self->close_requested_ = true;
    } else {
        gtk_main_quit();
    }
    // TRUE keeps GTK from destroying the window itself. window_ thus stays valid for the rest of
    // the run, for the hiding in run_application and for the destructor.
    return TRUE;
}

int GtkFrontend::run_application(TForm1& form) {
    // on_activate reads form_, so it is set before an activation can be queued. FormCreate runs
    // before the window is shown and the loop starts.
    form_ = &form;
    form.FormCreate();
    // Showing the window activates it; the activation handler runs once the window is up.
    g_signal_connect_swapped(window_, "map-event", G_CALLBACK(+[](GtkFrontend* self) {
                                 g_idle_add(on_activate, self);
                                 return FALSE;
                             }),
                             this);
    g_signal_connect_swapped(window_, "focus-in-event", G_CALLBACK(+[](GtkFrontend* self) {
                                 // During a run the focus may return to the window often, for
                                 // instance after a dialog, and that queues nothing. Outside a run
                                 // it activates the form again.
                                 if (!self->running_) g_idle_add(on_activate, self);
                                 return FALSE;
                             }),
                             this);
    // A hidden window gets no map event, so the activation that starts the run has to be queued
    // directly.
    if (hidden_)
        g_idle_add(on_activate, this); // the run shows the window where it must
    else
        gtk_widget_show_all(window_);
    gtk_main();
    // Hiding alone is not enough once the loop has ended: the pump carries it out, so the window
    // is gone before after_close begins work that may take time.
    gtk_widget_hide(window_);
    pump();
    form.after_close();
    return 0;
}

} // namespace kolbrin::app
