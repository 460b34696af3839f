/*
 * The chart shows one data set on QCustomPlot. setData stores the data, hands its first data set
 * to GraphColoredBars and sets the left axis range from the bar heights. The bars object keeps
 * bars and colours in the data set's order and also fills QCustomPlot's sorted container. The x
 * range comes only from the stored minimum and maximum, through applyXRange. A click on a bar is
 * traced back from QCustomPlot's sorted index to the data set's entry and reported to the
 * delegate.
 */
#include "GraphBarChartView.h"

#include <QLocale>
#include <algorithm>
#include <cmath>
#include <limits>

QString BarChartDataSet::description() const {
    // With 17 significant digits every double prints distinctly, so the logged bounds are exact.
    QString text = QStringLiteral("BarChartDataSet, label: %1, %2 entries")
                       .arg(label)
                       .arg(static_cast<qsizetype>(entries.size()));
    if (!entries.empty())
        text += QStringLiteral(", x from %1 to %2")
                    .arg(entries.front().x, 0, 'g', 17)
                    .arg(entries.back().x, 0, 'g', 17);
    return text;
}

GraphColoredBars::GraphColoredBars(QCPAxis* keyAxis, QCPAxis* valueAxis)
    : QCPBars(keyAxis, valueAxis) {
    setWidthType(wtPlotCoords);
    setPen(Qt::NoPen);
}

void GraphColoredBars::setBars(const BarChartDataSet* dataSet) {
    colors_.clear();
    bars_.clear();
    QVector<double> keys, values;
    if (dataSet) {
        // Only as many bars as there are both colours and entries: 3 colours and 5 entries give 3
        // bars. This keeps colors_ and bars_ of equal length, which draw relies on when it indexes
        // colors_ by bar.
        const std::size_t count = std::min(dataSet->colors.size(), dataSet->entries.size());
        colors_.assign(dataSet->colors.begin(), dataSet->colors.begin() + count);
        bars_.reserve(count);
        keys.reserve(static_cast<qsizetype>(count));
        values.reserve(static_cast<qsizetype>(count));
        for (std::size_t i = 0; i < count; ++i) {
            const auto& entry = dataSet->entries[i];
            bars_.emplace_back(entry.x, entry.y);
            keys.push_back(entry.x);
            values.push_back(entry.y);
        }
        setName(dataSet->label);
    }
    // With no data set, empty vectors clear the container, while the name stays as it was.
    setData(keys, values);
}

void GraphColoredBars::draw(QCPPainter* painter) {
    if (!mKeyAxis || !mValueAxis) return;
    applyDefaultAntialiasingHint(painter);
    painter->setPen(Qt::NoPen);
    const QRectF clip = clipRect();
    // Bars are painted in the data set's order, each with its own brush, instead of QCPBars'
    // single brush.
    for (std::size_t i = 0; i < bars_.size(); ++i) {
        const auto [x, y] = bars_[i];
        // A bar whose rate is not a number has no height to draw.
        if (!std::isfinite(x) || !std::isfinite(y)) continue;
        const QRectF bar = getBarRect(x, y);
        // Bars wholly outside the axis rect's clip area are skipped.
        if (!bar.intersects(clip)) continue;
        painter->setBrush(colors_[i]);
        painter->drawPolygon(bar);
    }
}

QString GraphNumberAxisTicker::format(double value) {
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    if (std::isnan(value)) return QStringLiteral("NaN");
    // Format 'f' with 3 always writes a separator, so the trimming below never eats integer zeros.
    // 2.5 gives "2.500" and then "2.5"; 3 gives "3.000" and then "3".
    QString text = locale.toString(value, 'f', 3);
    // At most three fraction digits: the zeros at the end and a lone separator go.
    const QString point = locale.decimalPoint();
    if (text.contains(point)) {
        while (text.endsWith(u'0')) text.chop(1);
        if (text.endsWith(point)) text.chop(point.size());
    }
    // A small negative value such as -0.0001 rounds to "-0.000" and trims to "-0", which is shown
    // as "0".
    if (text == QStringLiteral("-0")) text = QStringLiteral("0");
    return text;
}

QString GraphNumberAxisTicker::getTickLabel(double tick, const QLocale&, QChar, int) {
    return format(tick);
}

GraphBarChartView::GraphBarChartView(QWidget* parent) : QCustomPlot(parent) {
    bars_ = new GraphColoredBars(xAxis, yAxis);
    // The x axis holds the bounds it is given; the left axis follows the bars' heights.
    yAxis->setRange(0.0, 1.0);
    applyXRange();
    connect(this, &QCustomPlot::plottableClick, this,
            [this](QCPAbstractPlottable* plottable, int dataIndex, QMouseEvent*) {
                handlePlottableClick(plottable, dataIndex);
            });
    // With scaling and dragging off, as the graph sets them, QCustomPlot never pans or zooms, so
    // the delegate's panning, scaling, moving and animation callbacks have nothing to report.
}

void GraphBarChartView::setGridBackgroundColor(const QColor& color) {
    axisRect()->setBackground(QBrush(color));
}

void GraphBarChartView::setLegendEnabled(bool enabled) {
    legend->setVisible(enabled);
}

void GraphBarChartView::setXAxisLabelRotationAngle(double degrees) {
    xAxis->setTickLabelRotation(degrees);
}

void GraphBarChartView::setXAxisLabelCount(int count) {
    xAxis->ticker()->setTickCount(count);
}

void GraphBarChartView::setXAxisValueFormatter(QSharedPointer<QCPAxisTicker> formatter) {
    // The new ticker takes over the count set through setXAxisLabelCount, so the formatter can be
    // swapped without losing it.
    formatter->setTickCount(xAxis->ticker()->tickCount());
    xAxis->setTicker(formatter);
}

void GraphBarChartView::setLeftAxisValueFormatter(QSharedPointer<QCPAxisTicker> formatter) {
    yAxis->setTicker(formatter);
}

void GraphBarChartView::setScaleEnabled(bool xEnabled, bool yEnabled) {
    setInteraction(QCP::iRangeZoom, xEnabled || yEnabled);
    Qt::Orientations orientations;
    if (xEnabled) orientations |= Qt::Horizontal;
    if (yEnabled) orientations |= Qt::Vertical;
    axisRect()->setRangeZoom(orientations);
}

void GraphBarChartView::setDragEnabled(bool enabled) {
    setInteraction(QCP::iRangeDrag, enabled);
}

void GraphBarChartView::setXAxisMinimum(double minimum) {
    xMinimum_ = minimum;
    applyXRange();
}

void GraphBarChartView::setXAxisMaximum(double maximum) {
    xMaximum_ = maximum;
    applyXRange();
}

void GraphBarChartView::applyXRange() {
    // Sorting the bounds keeps the range valid while one bound is moved past the other. Setting a
    // minimum of 5 with the maximum still at 1 gives 1 to 5.
    xAxis->setRange(std::min(xMinimum_, xMaximum_), std::max(xMinimum_, xMaximum_));
}

void GraphBarChartView::setData(BarChartData data) {
    data_ = std::move(data);
    // Only the first data set is ever drawn or hit-tested.
    const BarChartDataSet* dataSet = data_.dataSets.empty() ? nullptr : &data_.dataSets.front();
    bars_->setBars(dataSet);
    bars_->setWidth(data_.barWidth);
    // The left axis starts at zero and leaves a tenth of the highest bar free above it.
    double lowest = 0.0, highest = 0.0;
    if (dataSet)
        for (const auto& entry : dataSet->entries)
            if (std::isfinite(entry.y)) {
                lowest = std::min(lowest, entry.y);
                highest = std::max(highest, entry.y);
            }
    // Without finite heights, or with all of them zero, the range is 0 to 1.1. Heights 2 and 8
    // give 0 to 8.8; heights -3 and 4 give -3 to 4.7.
    if (highest <= lowest) highest = lowest + 1.0;
    yAxis->setRange(lowest, highest + 0.1 * (highest - lowest));
}

void GraphBarChartView::setNeedsDisplay() {
    replot(QCustomPlot::rpQueuedReplot);
}

double GraphBarChartView::scaleX() const {
    const double shown = xAxis->range().size();
    // Bounds 0 to 30 with 0 to 10 visible give 3. An empty visible range gives 1.
    return shown > 0.0 ? xAxisRange() / shown : 1.0;
}

double GraphBarChartView::contentLeft() const {
    return axisRect()->left();
}

double GraphBarChartView::contentRight() const {
    return axisRect()->right();
}

QPointF GraphBarChartView::valueForTouchPoint(QPointF pixel) const {
    return {xAxis->pixelToCoord(pixel.x()), yAxis->pixelToCoord(pixel.y())};
}

void GraphBarChartView::handlePlottableClick(QCPAbstractPlottable* plottable, int dataIndex) {
    // Clicks on other plottables are ignored, as are clicks when there is no delegate or no data.
    if (!delegate_ || plottable != bars_ || data_.dataSets.empty()) return;
    // QCustomPlot numbers the bars in x order; the data set keeps them in its own.
    const auto bar = bars_->data()->at(dataIndex);
    const auto& entries = data_.dataSets.front().entries;
    // Entries are matched by exact x and y. When two entries share both, the first in the data
    // set's order is reported.
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& entry) {
        return entry.x == bar->key && entry.y == bar->value;
    });
    if (it != entries.end()) delegate_->chartValueSelected(this, *it, 0);
}
