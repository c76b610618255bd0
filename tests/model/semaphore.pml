/*
 * A model of torqa::detail::semaphore_core (src/semaphore.cpp), the
 * user-space-first semaphore that the families and the condition core block
 * on: m_count above zero is the units left, below zero minus the threads
 * counted as waiting; a thread that must sleep counts itself and waits on
 * the kernel semaphore, and a release hands each counted waiter one kernel
 * unit. Every statement that mirrors the code names the function it stands
 * for.
 *
 * Two untimed waiters and one timed waiter acquire once each, while two
 * releasers release 1 and 2 units. The spin is a repetition of the first
 * try, so one try stands for both. The timed waiter's kernel wait may time
 * out at any moment, a unit waiting for it or not. This covers a release
 * racing a waiter that has counted itself but not yet reached its kernel
 * wait, and a timed waiter withdrawing while a release hands it a unit.
 *
 * Checked over all interleavings (run.sh semaphore ...):
 *   - in every state, the counted waiters are exactly those not yet given a
 *     unit (minus m_count) plus those whose unit is on the kernel semaphore
 *     or on its way there: no unit is owed that never comes, and no kernel
 *     unit is there for nobody (which would let a later thread through with
 *     no unit of its own);
 *   - no more units are taken than were released;
 *   - end states: every thread finishes, nothing is owed, the kernel
 *     semaphore is empty, and the units not taken are left in m_count;
 *   - progress: under weak fairness every run ends with all threads done.
 *
 * -DSTALE builds the classic fault: the release reads the count before its
 * update and decides on that stale reading whether to release kernel units.
 */

#ifndef MOST
#define MOST 3 /* m_most: room for every unit, so none is dropped */
#endif
#define NW 3
#define NR 2

short count = 0;  /* m_count */
byte kernel = 0;  /* the kernel semaphore m_waiters */

/* Observers, not part of the code. */
byte counted = 0;  /* waiters counted in m_count and not yet through */
short owed = 0;    /* units handed to counted waiters, not yet on the kernel semaphore */
byte taken = 0;
byte released = 0;
byte finished = 0;

#define take_kernel() atomic { kernel > 0 -> kernel--; counted--; taken++ }

proctype waiter(bit timed)
{
    short prev;
    bit through = 0;
    /* acquire / acquire_until: try_acquire, then the spin's tries */
    atomic {
        if
        :: count > 0 -> count--; taken++; through = 1
        :: else
        fi
    }
    if
    :: through -> goto done
    :: else
    fi;
    /* the fetch_sub that counts the waiter, unless a unit came meanwhile */
    atomic {
        prev = count;
        count--;
        if
        :: prev > 0 -> taken++
        :: else -> counted++
        fi
    }
    if
    :: prev > 0 -> goto done
    :: else
    fi;
    if
    :: !timed -> take_kernel() /* acquire: wait_for(m_waiters) */
    :: timed ->
        /* acquire_until: take_unit(m_waiters, &deadline) */
        if
        :: atomic { kernel > 0 -> kernel--; counted--; taken++; through = 1 }
        :: true /* the deadline passed */
        fi;
        if
        :: through -> skip
        :: else ->
            /* uncount itself while still counted; otherwise a release has
             * handed it a unit meanwhile, which it takes */
            atomic {
                if
                :: count < 0 -> count++; counted--; through = 1
                :: else
                fi
            }
            if
            :: through -> skip
            :: else -> take_kernel()
            fi
        fi
    fi;
done:
    finished++
}

proctype releaser(byte update)
{
    short prev;
    short due;
    short to_kernel;
    /* release: the compare-exchange loop is one atomic update */
#ifdef STALE
    prev = count; /* the stale reading */
#endif
    atomic {
#ifndef STALE
        prev = count;
#endif
        due = count + update;
        if
        :: count < 0 -> owed = owed + (update < -count -> update : -count)
        :: else
        fi;
        count = (due < MOST -> due : MOST);
        released = released + update
    }
    to_kernel = (prev < 0 -> (update < -prev -> update : -prev) : 0);
    if
    :: to_kernel > 0 -> atomic { kernel = kernel + to_kernel; owed = owed - to_kernel } /* ReleaseSemaphore */
    :: else
    fi;
    finished++
}

/* The accounting, checked in every state the other threads reach. */
active proctype accounting()
{
    assert(owed >= 0 && counted == (count < 0 -> -count : 0) + kernel + owed && taken <= released)
}

active proctype ends()
{
    finished == NW + NR;
    assert(owed == 0 && kernel == 0 && counted == 0 && taken + (count > 0 -> count : 0) == released)
}

init
{
    atomic {
        run waiter(0);
        run waiter(0);
        run waiter(1);
        run releaser(1);
        run releaser(2)
    }
}

ltl terminates { <> (finished == NW + NR) }
