#pragma once
// The common base of the settings window's pages and of the activity history
// views: the parent area the page was built in and the page's own top
// composite, which the window stacks.

#include <QPointer>
#include <QWidget>
#include <functional>

namespace quillon {

class BaseView {
  public:
    BaseView() = default;
    virtual ~BaseView() = default;
    BaseView(const BaseView&) = delete;
    BaseView& operator=(const BaseView&) = delete;

    virtual QWidget* getBaseGroup() { return baseGroup; }
    // Stops what the page runs and removes its widgets.
    virtual void dispose() {
        delete baseGroup.data();
        baseGroup = nullptr;
    }

  protected:
    QPointer<QWidget> mainParentComposite;
    QPointer<QWidget> baseGroup;
};

// A page that has no content yet: an empty composite.
class EmptyPage final : public BaseView {
  public:
    explicit EmptyPage(QWidget* parent) {
        mainParentComposite = parent;
        baseGroup = new QWidget(parent);
    }
};

// A page made as a plain widget in the page area (the account and media
// pages): the widget is the page's top composite; `onDispose` runs before it
// is deleted.
class WidgetPage final : public BaseView {
  public:
    WidgetPage(QWidget* parent, QWidget* page, std::function<void()> onDispose = {})
        : onDispose_(std::move(onDispose)) {
        mainParentComposite = parent;
        baseGroup = page;
    }
    ~WidgetPage() override = default;
    void dispose() override {
        if (onDispose_ && baseGroup) onDispose_();
        onDispose_ = nullptr;
        BaseView::dispose();
    }

  private:
    std::function<void()> onDispose_;
};

}  // namespace quillon
