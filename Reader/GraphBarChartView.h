#pragma once

#include <qcustomplot.h>

#include <QColor>
#include <QString>
#include <any>
#include <vector>

// The graph's bar chart on QCustomPlot, shaped after the chart facilities the graph window was
// designed against: one data set with a colour list and an entry list of equal length (the k-th
// colour belongs to the k-th bar), a bar width in x units, fixed x axis bounds and a delegate.

// One bar: x and y in chart units, and the object the bar stands for (an event), if one.
struct BarChartDataEntry {
    double x = 0.0;
    double y = 0.0;
    std::any data;
};

struct BarChartDataSet {
    QString label;
    std::vector<QColor> colors;
    std::vector<BarChartDataEntry> entries;
    bool drawValuesEnabled = true;

    void appendColor(const QColor& color) { colors.push_back(color); }
    void appendEntry(BarChartDataEntry entry) { entries.push_back(std::move(entry)); }
    // For the log: the label, the number of bars and where the first and last stand.
    QString description() const;
};

struct BarChartData {
    std::vector<BarChartDataSet> dataSets;
    double barWidth = 0.85;  // in x units
};

class GraphBarChartView;

// What the chart tells its owner. The chart holds the delegate without owning it.
class GraphChartViewDelegate {
public:
    virtual ~GraphChartViewDelegate() = default;
    virtual void chartValueSelected(GraphBarChartView* chartView, const BarChartDataEntry& entry,
                                    int dataSetIndex) = 0;
    virtual void chartViewDidEndPanning(GraphBarChartView* chartView) = 0;
    virtual void chartValueNothingSelected(GraphBarChartView* chartView) = 0;
    virtual void chartScaled(GraphBarChartView* chartView, double scaleX, double scaleY) = 0;
    virtual void chartTranslated(GraphBarChartView* chartView, double dX, double dY) = 0;
    virtual void chartViewDidEndAnimate(GraphBarChartView* chartView) = 0;
};

// QCPBars draws all bars with one brush. This plottable draws each bar with the brush of its own
// colour and keeps the bars in the data set's order; the sorted QCustomPlot data container is
// filled as well, so ranges and hit tests keep working.
class GraphColoredBars : public QCPBars {
    Q_OBJECT
public:
    GraphColoredBars(QCPAxis* keyAxis, QCPAxis* valueAxis);
    void setBars(const BarChartDataSet* dataSet);
    const std::vector<QColor>& colors() const { return colors_; }

protected:
    void draw(QCPPainter* painter) override;

private:
    std::vector<QColor> colors_;
    std::vector<std::pair<double, double>> bars_;  // x, y in the data set's order
};

// The left axis's labels: at most 3 fraction digits, at least 1 integer digit, no grouping,
// with the current locale's decimal separator.
class GraphNumberAxisTicker : public QCPAxisTicker {
public:
    static QString format(double value);

protected:
    QString getTickLabel(double tick, const QLocale& locale, QChar formatChar,
                         int precision) override;
};

class GraphBarChartView : public QCustomPlot {
    Q_OBJECT
public:
    explicit GraphBarChartView(QWidget* parent = nullptr);

    void setGridBackgroundColor(const QColor& color);
    void setLegendEnabled(bool enabled);
    // The chart's x axis is QCustomPlot's bottom axis, its left axis the left value axis.
    void setXAxisLabelRotationAngle(double degrees);
    void setXAxisLabelCount(int count);
    void setXAxisValueFormatter(QSharedPointer<QCPAxisTicker> formatter);
    void setLeftAxisValueFormatter(QSharedPointer<QCPAxisTicker> formatter);
    void setScaleEnabled(bool xEnabled, bool yEnabled);
    void setDragEnabled(bool enabled);
    void setDelegate(GraphChartViewDelegate* delegate) { delegate_ = delegate; }
    GraphChartViewDelegate* delegate() const { return delegate_; }

    // Fixed bounds: the chart does not widen them for its data.
    void setXAxisMinimum(double minimum);
    void setXAxisMaximum(double maximum);
    double xAxisMinimum() const { return xMinimum_; }
    double xAxisMaximum() const { return xMaximum_; }
    double xAxisRange() const { return std::abs(xMaximum_ - xMinimum_); }

    void setData(BarChartData data);
    const BarChartData& data() const { return data_; }
    GraphColoredBars* bars() const { return bars_; }
    // Draws at the next pass of the event loop, once for any number of changes.
    void setNeedsDisplay();

    // The view port: how far the visible x range is zoomed against the fixed bounds, and the
    // content area's edges in pixels.
    double scaleX() const;
    double contentLeft() const;
    double contentRight() const;
    // A pixel of the content area as chart values (x, y).
    QPointF valueForTouchPoint(QPointF pixel) const;

private:
    void applyXRange();
    void handlePlottableClick(QCPAbstractPlottable* plottable, int dataIndex);

    GraphColoredBars* bars_ = nullptr;
    GraphChartViewDelegate* delegate_ = nullptr;
    BarChartData data_;
    double xMinimum_ = 0.0;
    double xMaximum_ = 1.0;
};
