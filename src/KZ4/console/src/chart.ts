// The balance after each of the session's rounds as an SVG line with its range marked.
export function drawChart(svg: SVGSVGElement, balances: number[]): void {
    const width = 600;
    const height = 160;
    const pad = 6;
    const left = 80; // room for the range labels
    svg.setAttribute("viewBox", `0 0 ${width} ${height}`);
    if (balances.length < 2) {
        svg.innerHTML = `<text x="${width / 2}" y="${height / 2}" text-anchor="middle" fill="#6b7280" font-size="14">no rounds yet</text>`;
        return;
    }
    const min = Math.min(...balances);
    const max = Math.max(...balances);
    const span = max - min || 1;
    const x = (i: number) => left + ((width - left - pad) * i) / (balances.length - 1);
    const y = (b: number) => height - pad - ((height - 2 * pad) * (b - min)) / span;
    const points = balances.map((b, i) => `${x(i).toFixed(1)},${y(b).toFixed(1)}`).join(" ");
    svg.innerHTML =
        `<line x1="${left}" y1="${y(balances[0])}" x2="${width - pad}" y2="${y(balances[0])}" stroke="#d1d5db" stroke-dasharray="4 4"/>` +
        `<polyline points="${points}" fill="none" stroke="#2563eb" stroke-width="2"/>` +
        `<text x="${left - 4}" y="${pad + 10}" text-anchor="end" font-size="12" fill="#374151">${max.toFixed(2)}</text>` +
        `<text x="${left - 4}" y="${height - pad}" text-anchor="end" font-size="12" fill="#374151">${min.toFixed(2)}</text>`;
}
