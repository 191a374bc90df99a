#pragma once

#include <QString>

class QWidget;

// The answers to a question: Cancel when the user closed it without answering (Escape, the
// title bar's close button).
enum class tAnswer { Yes, No, Cancel };

// The message boxes of the window: modal, captioned with the application's title, their texts
// plain text. Tests put a stand-in in their place that records what would have been shown.
class TMessageBoxes {
public:
    virtual ~TMessageBoxes() = default;
    // A message of the system's own (an invalid symbol line). Returns false when the user asked
    // to see no more of this command's messages (a file of thousands of bad lines is not a
    // thousand boxes to close).
    virtual bool Inform(QWidget* parent, const QString& text) = 0;
    // A message of the system's own that asks nothing (how many messages were skipped).
    virtual void Notify(QWidget* parent, const QString& text) = 0;
    // The failure of a command.
    virtual void Fail(QWidget* parent, const QString& text) = 0;
    // A question with the answers Yes and No, and Cancel for none.
    virtual tAnswer Ask(QWidget* parent, const QString& text) = 0;
};

class TQtMessageBoxes : public TMessageBoxes {
public:
    bool Inform(QWidget* parent, const QString& text) override;
    void Notify(QWidget* parent, const QString& text) override;
    void Fail(QWidget* parent, const QString& text) override;
    tAnswer Ask(QWidget* parent, const QString& text) override;
};
