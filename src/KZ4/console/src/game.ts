// The game's texts as the console reads them: screens (the spin list JSON), the bet table, and
// the win groups of a screen, rebuilt from its window with the paytable so that each group's
// cells can be shown with its amount.

// One screen of the spin list JSON; cards[column][row], winCards a flat list of [column, row].
export interface Screen {
    cards: number[][] | null;
    winGold: number;
    freeSpins: number;
    winCards: number[][] | null;
    mul: number;
    finalMul: number;
    totalWinGold: number;
    isScatter: boolean;
    isFree: boolean;
    isFu: boolean;
}

export interface SymbolInfo {
    id: number;
    name: string;
    pays: number[]; // pay units per way for runs over 3, 4 and 5 columns
}

export interface ChoiceRtp {
    choice: number;
    spins: number;
    rtp: number;
    nominal: number;
}

// game.json, served beside the console.
export interface GameInfo {
    baseBet: number;
    scatterFactor: number;
    wild: number;
    scatter: number;
    fu: number;
    symbols: SymbolInfo[];
    freeSpins: number[]; // choice 1 to 5
    rtp: RtpFigures; // the server's own reel set
    reelSets?: ReelSetInfo[]; // every loaded set, the server's own first
}

export interface RtpFigures {
    configuration: number;
    baseGame: number;
    randomChoice: number;
    choices: ChoiceRtp[];
}

export interface ReelSetInfo {
    name: string;
    sha256: string;
    rtp: RtpFigures;
}

// The exact figures of the set a player is on: that set's when game.json lists it, else the
// server's own.
export function rtpOf(game: GameInfo, reelSet: string): RtpFigures {
    return game.reelSets?.find((s) => s.name === reelSet)?.rtp ?? game.rtp;
}

export type Cell = [column: number, row: number];

export interface WinGroup {
    symbol: number;
    cells: Cell[];
    units: number; // pay units before any wild multiplier
    credit: number; // credited amount, multiplier included
    fuPrize: boolean;
}

export function parseScreens(text: string | Uint8Array): Screen[] {
    const json = typeof text === "string" ? text : new TextDecoder().decode(text);
    const images = JSON.parse(json) as { si: (Screen | null)[] | null };
    return (images.si ?? []).filter((s): s is Screen => s !== null);
}

// Rounds as the server stores money: nine decimal places.
export function round9(x: number): number {
    return Math.round(x * 1e9) / 1e9;
}

// The stakes the bet table offers in a currency: each size times the currency's rate times each
// multiplier, distinct and ascending.
export function betOptions(betInfo: string, currency: string): number[] {
    const info = JSON.parse(betInfo) as {
        Betdx?: Record<string, { rate: number; size: number[] }>;
        Betmul?: number[];
    };
    const dx = info.Betdx?.[currency];
    if (!dx || !info.Betmul) {
        throw new Error(`the bet table has no entry for ${currency}`);
    }
    const bets = new Set<number>();
    for (const size of dx.size) {
        for (const mul of info.Betmul) {
            bets.add(round9(size * dx.rate * mul));
        }
    }
    return [...bets].sort((a, b) => a - b);
}

// The run of sym from the leftmost column: every matching cell of each column until a column
// has none (the wild matches every symbol but the scatter).
function run(cards: number[][], sym: number, g: GameInfo): { cells: Cell[]; ways: number; length: number } {
    const cells: Cell[] = [];
    let ways = 1;
    let length = 0;
    for (let c = 0; c < cards.length; c++) {
        let count = 0;
        cards[c].forEach((cell, r) => {
            if (cell === sym || (sym !== g.scatter && cell === g.wild)) {
                cells.push([c, r]);
                count++;
            }
        });
        if (count === 0) {
            break;
        }
        ways *= count;
        length++;
    }
    return { cells, ways, length };
}

function fuCells(cards: number[][], column: number, g: GameInfo): Cell[] {
    const cells: Cell[] = [];
    (cards[column] ?? []).forEach((cell, r) => {
        if (cell === g.fu) {
            cells.push([column, r]);
        }
    });
    return cells;
}

// The screen's win groups in the order the server lists their cells, or null when the rebuilt
// groups do not give the screen's winCards (then only the cells are known, not the split).
export function winGroups(s: Screen, g: GameInfo): WinGroup[] | null {
    const cards = s.cards ?? [];
    const multiplier = s.finalMul !== s.mul && s.finalMul > 0 ? s.finalMul : 1;
    const groups: WinGroup[] = [];
    for (const info of g.symbols) {
        const sym = info.id;
        const r = run(cards, sym, g);
        let group: WinGroup | null = null;
        if (r.length >= 3 && r.length - 3 < info.pays.length) {
            const pay = info.pays[r.length - 3] * (sym === g.scatter ? g.scatterFactor : 1);
            group = { symbol: sym, cells: r.cells, units: r.ways * pay, credit: 0, fuPrize: false };
        }
        if (sym === g.fu && s.isFree && s.isFu) {
            // The fu prize: the run itself, the run plus the fu of the fifth column, or the fu of
            // the first and fifth columns alone.
            let cells: Cell[];
            if (r.length === 5) {
                cells = r.cells;
            } else if (r.length >= 3) {
                cells = [...r.cells, ...fuCells(cards, 4, g)];
            } else {
                cells = fuCells(cards, 0, g);
                cells = cells.length > 0 ? [...cells, ...fuCells(cards, 4, g)] : cells;
            }
            group = { symbol: sym, cells, units: group?.units ?? 0, credit: 0, fuPrize: true };
        }
        if (group) {
            groups.push(group);
        }
    }
    // The fu prize is drawn, so it is what the screen's units leave after the ordinary pays.
    const unitsBefore = s.mul / multiplier;
    const prize = groups.find((x) => x.fuPrize);
    if (prize) {
        prize.units += unitsBefore - groups.reduce((sum, x) => sum + x.units, 0);
    }
    const listed = (s.winCards ?? []).map((p) => `${p[0]},${p[1]}`).join(" ");
    const rebuilt = groups.flatMap((x) => x.cells.map((p) => `${p[0]},${p[1]}`)).join(" ");
    const total = groups.reduce((sum, x) => sum + x.units, 0);
    if (listed !== rebuilt || Math.abs(total - unitsBefore) > 1e-6) {
        return null;
    }
    // winGold is the units after the multiplier times the bet; a credit is that over baseBet.
    const betPerUnit = s.mul > 0 ? s.winGold / s.mul : 0;
    for (const x of groups) {
        x.credit = round9((x.units * multiplier * betPerUnit) / g.baseBet);
    }
    return groups;
}

export function symbolName(g: GameInfo | null, id: number): string {
    return g?.symbols.find((s) => s.id === id)?.name ?? `#${id}`;
}
