// A drawn tile per symbol, as inline SVG (viewBox 0 0 100 100): card ranks as lettered plaques,
// the picture symbols as simple shapes, the wild and the scatter as bright badges.

function plaque(label: string, fill: string, ink: string): string {
    const size = label.length > 1 ? 44 : 54;
    return (
        `<rect x="10" y="10" width="80" height="80" rx="14" fill="${fill}" stroke="${ink}" stroke-width="4"/>` +
        `<text x="50" y="52" text-anchor="middle" dominant-baseline="central" font-family="sans-serif" ` +
        `font-weight="700" font-size="${size}" fill="${ink}">${label}</text>`
    );
}

const drawings: Record<number, string> = {
    1: plaque("9", "#dbeafe", "#1d4ed8"),
    2: plaque("10", "#dcfce7", "#15803d"),
    3: plaque("J", "#fef9c3", "#a16207"),
    4: plaque("Q", "#fce7f3", "#be185d"),
    5: plaque("K", "#ede9fe", "#6d28d9"),
    6: plaque("A", "#ffedd5", "#c2410c"),
    // fu: a red coin with a square hole
    7:
        '<circle cx="50" cy="50" r="40" fill="#dc2626" stroke="#7f1d1d" stroke-width="4"/>' +
        '<circle cx="50" cy="50" r="30" fill="none" stroke="#fde047" stroke-width="3"/>' +
        '<rect x="40" y="40" width="20" height="20" fill="#fde047"/>',
    // tortoise: a hexagon-patterned shell with head and feet
    8:
        '<circle cx="50" cy="18" r="9" fill="#65a30d"/>' +
        '<circle cx="22" cy="35" r="7" fill="#65a30d"/><circle cx="78" cy="35" r="7" fill="#65a30d"/>' +
        '<circle cx="24" cy="72" r="7" fill="#65a30d"/><circle cx="76" cy="72" r="7" fill="#65a30d"/>' +
        '<ellipse cx="50" cy="55" rx="30" ry="32" fill="#3f6212" stroke="#1a2e05" stroke-width="3"/>' +
        '<polygon points="50,38 62,45 62,59 50,66 38,59 38,45" fill="#84cc16" stroke="#1a2e05" stroke-width="2"/>',
    // carp: an orange fish
    9:
        '<ellipse cx="45" cy="50" rx="32" ry="20" fill="#f97316" stroke="#9a3412" stroke-width="3"/>' +
        '<polygon points="72,50 94,30 94,70" fill="#fb923c" stroke="#9a3412" stroke-width="3"/>' +
        '<circle cx="28" cy="45" r="4" fill="#1c1917"/>' +
        '<path d="M40 38 q8 12 0 24" fill="none" stroke="#9a3412" stroke-width="3"/>',
    // lion: a face in a mane
    10:
        '<circle cx="50" cy="50" r="42" fill="#b45309"/>' +
        '<circle cx="50" cy="52" r="27" fill="#fbbf24" stroke="#78350f" stroke-width="3"/>' +
        '<circle cx="41" cy="46" r="4" fill="#1c1917"/><circle cx="59" cy="46" r="4" fill="#1c1917"/>' +
        '<polygon points="44,58 56,58 50,65" fill="#78350f"/>',
    // phoenix: a flame-like bird
    11:
        '<path d="M50 90 C20 70 18 40 35 15 C38 35 45 40 50 30 C55 40 62 35 65 15 C82 40 80 70 50 90 Z" ' +
        'fill="#e11d48" stroke="#881337" stroke-width="3"/>' +
        '<path d="M50 80 C38 68 38 52 50 44 C62 52 62 68 50 80 Z" fill="#facc15"/>',
    // wild: a gold star on purple
    12:
        '<rect x="6" y="6" width="88" height="88" rx="16" fill="#581c87" stroke="#f5d0fe" stroke-width="4"/>' +
        '<polygon points="50,12 58,34 82,34 63,48 70,72 50,58 30,72 37,48 18,34 42,34" fill="#facc15"/>' +
        '<text x="50" y="91" text-anchor="middle" font-family="sans-serif" font-weight="800" font-size="13" ' +
        'fill="#f5d0fe">WILD</text>',
    // scatter: a teal gem
    13:
        '<polygon points="50,6 92,40 50,94 8,40" fill="#0d9488" stroke="#134e4a" stroke-width="4"/>' +
        '<polygon points="50,6 70,40 50,94 30,40" fill="#2dd4bf"/>' +
        '<line x1="8" y1="40" x2="92" y2="40" stroke="#134e4a" stroke-width="3"/>',
};

// The tile of a symbol id, labelled with its name for screen readers; an unknown id shows its
// number on grey.
export function tileSvg(id: number, name: string): string {
    const body = drawings[id] ?? plaque(String(id), "#e5e7eb", "#374151");
    const label = name.replace(/[^\w .#-]/g, "");
    return `<svg viewBox="0 0 100 100" role="img" aria-label="${label}">${body}</svg>`;
}
